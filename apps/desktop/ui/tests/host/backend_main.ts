// The test backend as a process of its own, for tests that drive the built program from
// outside (the native host tests). Run with vite-node:
//   vite-node tests/host/backend_main.ts -- <state dir> <translation server url> [<cert> <key>]
// With a PEM certificate and key it serves https. It writes into <state dir>: "url" once listening, "code-<address>" for each e-mail code
// sent, and "received.jsonl" with every request (method, path, authorization, and of a form's
// files their size and first bytes). The web application's session ticket points at the given
// translation server; "answers.json" in <state dir>, when there at the start, holds more canned
// answers of the web application by path ({ "<path>": { "status": 200, "body": ... } }).
// SIGTERM ends it.
import { appendFileSync, existsSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { BackendServer } from "../servers/backend";

const [dir, translationUrl, cert, key] = process.argv.slice(2).filter((a) => a !== "--");
if (!dir || !translationUrl) {
  console.error("usage: backend_main.ts <state dir> <translation server url> [<cert> <key>]");
  process.exit(2);
}

// Written whole, then renamed: a reader never sees half a file.
function publish(name: string, text: string) {
  const part = join(dir, `.${name}.part`);
  writeFileSync(part, text);
  renameSync(part, join(dir, name));
}

const backend = new BackendServer(
  cert && key ? { cert: readFileSync(cert, "utf8"), key: readFileSync(key, "utf8") } : undefined,
);
const setCode = backend.codes.set.bind(backend.codes);
backend.codes.set = (email: string, code: string) => {
  publish(`code-${email}`, code);
  return setCode(email, code);
};
const record = backend.received.push.bind(backend.received);
backend.received.push = (...items) => {
  for (const r of items)
    appendFileSync(
      join(dir, "received.jsonl"),
      `${JSON.stringify({ method: r.method, path: r.path, auth: r.auth, files: r.files })}\n`,
    );
  return record(...items);
};
backend.web.set("/api/translate/session", {
  status: 200,
  body: { ws_url: translationUrl, token: "ticket-token", session_id: "host-session" },
});

const answers = join(dir, "answers.json");
type Canned = Parameters<typeof backend.web.set>[1];
if (existsSync(answers))
  for (const [path, canned] of Object.entries(JSON.parse(readFileSync(answers, "utf8")) as Record<string, Canned>))
    backend.web.set(path, canned);

await backend.start();
publish("url", backend.url);
const stop = () => void backend.close().then(() => process.exit(0));
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
