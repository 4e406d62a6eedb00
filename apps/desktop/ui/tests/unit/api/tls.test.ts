// Neither client accepts a server whose certificate no trusted authority signed.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { WebSocket } from "ws";
import { webClient } from "../../../src/api/web";
import { HostedBackend } from "../../../src/auth/hosted";
import { BackendServer } from "../../servers/backend";
import { fakeNative } from "../auth/fake_native";

// Real servers on a shared, loaded machine: give each test room beyond the default.
vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });

(globalThis as { WebSocket?: unknown }).WebSocket ??= WebSocket;

let dir = "";
let server: BackendServer;
beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "tolvera-tls-"));
  execFileSync(
    "openssl",
    [
      "req",
      "-x509",
      "-newkey",
      "rsa:2048",
      "-nodes",
      "-days",
      "1",
      "-subj",
      "/CN=127.0.0.1",
      "-addext",
      "subjectAltName=IP:127.0.0.1",
      "-keyout",
      join(dir, "key.pem"),
      "-out",
      join(dir, "cert.pem"),
    ],
    { stdio: "ignore" },
  );
  server = await new BackendServer({
    key: readFileSync(join(dir, "key.pem"), "utf8"),
    cert: readFileSync(join(dir, "cert.pem"), "utf8"),
  }).start();
  server.web.set("/api/translate/minutes", { status: 200, body: { total_seconds_left: 60 } });
});
afterAll(async () => {
  await server.close();
  rmSync(dir, { recursive: true, force: true });
});

describe("certificate checks", () => {
  it("refuse a self-signed server", async () => {
    expect(server.url.startsWith("https://")).toBe(true);
    await expect(webClient(server.url, async () => "t").getMinutes()).rejects.toThrow();
    const hosted = new HostedBackend(server.url, "anon-key-of-the-local-test-server", { native: fakeNative().native });
    await expect(hosted.signInWithMagicLink("a@b.test", "https://web.test/auth/desktop")).rejects.toThrow();
    expect(server.received).toEqual([]);
  });
});
