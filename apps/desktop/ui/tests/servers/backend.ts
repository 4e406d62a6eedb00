// A local stand-in for the hosted backend (the auth, table and web-application endpoints the
// pages call), speaking their JSON over plain HTTP on a free loopback port.
import { createHash, createHmac, randomBytes, randomUUID } from "node:crypto";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import { createServer as createTlsServer } from "node:https";
import type { AddressInfo } from "node:net";

export type Account = { id: string; email: string; password?: string; totp?: string; factorId?: string };
type Issued = { userId: string; refresh: string; aal: "aal1" | "aal2"; signInAt: number };
type Canned = { status: number; body?: unknown; delayMs?: number };
// A file sent in a form, as far as a test needs it: its size and its first bytes (hex).
export type FormFile = { field: string; filename: string; type: string; size: number; head: string };
export type Received = { method: string; path: string; auth: string; body: unknown; files?: FormFile[] };

const b64url = (data: string | Buffer) => Buffer.from(data).toString("base64url");

export function makeJwt(claims: Record<string, unknown>, secret = "test-secret"): string {
  const head = b64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
  const body = b64url(JSON.stringify(claims));
  const sig = createHmac("sha256", secret).update(`${head}.${body}`).digest("base64url");
  return `${head}.${body}.${sig}`;
}

async function readBody(req: IncomingMessage): Promise<{ body: unknown; raw: Buffer }> {
  const chunks: Buffer[] = [];
  for await (const chunk of req) chunks.push(chunk as Buffer);
  const raw = Buffer.concat(chunks);
  const text = raw.toString("utf8");
  try {
    return { body: text ? JSON.parse(text) : {}, raw };
  } catch {
    return { body: text, raw };
  }
}

// The files of a multipart form, read from its bytes: the text body above mangles binary.
export function formFiles(contentType: string | undefined, raw: Buffer): FormFile[] | undefined {
  const boundary = /^multipart\/form-data;.*boundary="?([^";]+)"?/i.exec(contentType ?? "")?.[1];
  if (!boundary) return undefined;
  const files: FormFile[] = [];
  const mark = Buffer.from(`--${boundary}`);
  for (let at = raw.indexOf(mark); at >= 0;) {
    const next = raw.indexOf(mark, at + mark.length);
    if (next < 0) break;
    const part = raw.subarray(at + mark.length + 2, next - 2);
    const split = part.indexOf("\r\n\r\n");
    const head = part.subarray(0, Math.max(split, 0)).toString("utf8");
    const filename = /filename="([^"]*)"/i.exec(head)?.[1];
    if (split >= 0 && filename !== undefined) {
      const bytes = part.subarray(split + 4);
      files.push({
        field: /name="([^"]*)"/i.exec(head)?.[1] ?? "",
        filename,
        type: /content-type: *([^\r\n]+)/i.exec(head)?.[1] ?? "",
        size: bytes.length,
        head: bytes.subarray(0, 64).toString("hex"),
      });
    }
    at = next;
  }
  return files;
}

export class BackendServer {
  readonly accounts = new Map<string, Account>();
  readonly rows: Record<string, Record<string, unknown>[]> = {};
  readonly web = new Map<string, Canned>();
  readonly received: Received[] = [];
  // The last e-mail code sent per address, and the PKCE challenges waiting for a code.
  readonly codes = new Map<string, string>();
  private readonly challenges = new Map<string, { challenge: string; userId: string }>();
  private readonly access = new Map<string, Issued>();
  private readonly refresh = new Map<string, Issued>();
  private readonly server;
  url = "";
  // The sign-in time written into new tokens' amr claim; the current time when unset.
  signInAt: number | null = null;
  // Tokens without the amr claim, as some sign-in methods issue them.
  omitAmr = false;

  // With a key and certificate the same endpoints are served over https.
  constructor(private readonly tls?: { key: string; cert: string }) {
    // A client that goes away mid-request (a program stopped while its page was calling)
    // rejects the body's read: that request ends, the server does not.
    const handler = (req: IncomingMessage, res: ServerResponse) => void this.route(req, res).catch(() => res.destroy());
    this.server = tls ? createTlsServer(tls, handler) : createServer(handler);
  }

  async start(): Promise<this> {
    await new Promise<void>((done) => this.server.listen(0, "127.0.0.1", done));
    const scheme = this.tls ? "https" : "http";
    this.url = `${scheme}://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
    return this;
  }

  close(): Promise<void> {
    this.server.closeAllConnections();
    return new Promise((done) => this.server.close(() => done()));
  }

  addAccount(email: string, extra: Partial<Account> = {}): Account {
    const account = { id: randomUUID(), email, ...extra };
    this.accounts.set(email, account);
    return account;
  }

  // What the browser leg of a PKCE sign-in ends with: a code for the given challenge.
  grantCode(challenge: string, email: string): string {
    const account = this.accounts.get(email) ?? this.addAccount(email);
    const code = randomUUID();
    this.challenges.set(code, { challenge, userId: account.id });
    return code;
  }

  forgetRefreshTokens(): void {
    this.refresh.clear();
  }

  private userById(id: string): Account | undefined {
    return [...this.accounts.values()].find((a) => a.id === id);
  }

  private userJson(account: Account) {
    const factors = account.factorId
      ? [{ id: account.factorId, factor_type: "totp", status: "verified", friendly_name: "app" }]
      : [];
    return {
      id: account.id,
      aud: "authenticated",
      role: "authenticated",
      email: account.email,
      app_metadata: { provider: "email" },
      user_metadata: { full_name: "  Test Person  " },
      factors,
      created_at: "2026-01-01T00:00:00Z",
    };
  }

  private session(account: Account, aal: "aal1" | "aal2" = "aal1", signInAt?: number) {
    const now = Math.floor(Date.now() / 1000);
    const start = signInAt ?? this.signInAt ?? now;
    const aalFinal = account.factorId ? aal : "aal1";
    const token = makeJwt({
      sub: account.id,
      email: account.email,
      aud: "authenticated",
      role: "authenticated",
      exp: now + 3600,
      iat: now,
      aal: aalFinal,
      session_id: randomUUID(),
      ...(this.omitAmr ? {} : { amr: [{ method: "otp", timestamp: start }] }),
    });
    const refresh = b64url(randomBytes(12));
    const issued: Issued = { userId: account.id, refresh, aal: aalFinal, signInAt: start };
    this.access.set(token, issued);
    this.refresh.set(refresh, issued);
    return {
      access_token: token,
      token_type: "bearer",
      expires_in: 3600,
      expires_at: now + 3600,
      refresh_token: refresh,
      user: this.userJson(account),
    };
  }

  private bearer(req: IncomingMessage): Issued | undefined {
    const auth = req.headers.authorization ?? "";
    return this.access.get(auth.replace(/^Bearer /, ""));
  }

  private async route(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const url = new URL(req.url ?? "/", this.url);
    // Pages call from their own origin, as the hosted services allow.
    res.setHeader("access-control-allow-origin", "*");
    res.setHeader("access-control-allow-headers", "*");
    res.setHeader("access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE");
    if (req.method === "OPTIONS") {
      res.writeHead(204).end();
      return;
    }
    const { body, raw } = await readBody(req);
    const files = formFiles(req.headers["content-type"], raw);
    const send = (status: number, payload?: unknown) => {
      res.writeHead(status, { "content-type": "application/json" });
      res.end(payload === undefined ? "" : JSON.stringify(payload));
    };
    this.received.push({
      method: req.method ?? "",
      path: url.pathname + url.search,
      auth: req.headers.authorization ?? "",
      body,
      ...(files ? { files } : {}),
    });
    if (url.pathname.startsWith("/auth/v1/")) return this.auth(url, req, body as Record<string, string>, send);
    if (url.pathname.startsWith("/rest/v1/")) return this.table(url, req, body, send);
    if (url.pathname.startsWith("/storage/v1/")) return this.storage(url, req, body, send);
    const canned = this.web.get(url.pathname);
    if (!canned && url.pathname.startsWith("/api/phone/"))
      return this.phone(url, req, body as Record<string, unknown>, send);
    if (!canned && url.pathname.startsWith("/api/")) return this.rooms(url, req, body as Record<string, unknown>, send);
    if (!canned) return send(404, { error: "not found" });
    if (canned.delayMs) await new Promise((done) => setTimeout(done, canned.delayMs));
    if (!res.destroyed) send(canned.status, canned.body);
  }

  // The web application's rooms: registered rooms with the people knocking, video meetings and
  // the signed-in hand-off into the rooms web application.
  readonly roomTable = new Map<
    string,
    { id: string; visibility: string; venue: string; members: Record<string, unknown>[] }
  >();

  private rooms(url: URL, req: IncomingMessage, body: Record<string, unknown>, send: (s: number, p?: unknown) => void) {
    const path = url.pathname;
    const room = /^\/api\/translate\/rooms\/([^/]+)(\/members)?$/.exec(path);
    if (room && !room[2] && req.method === "GET") {
      const found = this.roomTable.get(decodeURIComponent(room[1]));
      return found ? send(200, { id: found.id, venue: found.venue }) : send(404, { error: "room_not_found" });
    }
    const known = room || ["/api/translate/rooms", "/api/rooms", "/api/desktop/handoff"].includes(path);
    if (!known) return send(404, { error: "not found" });
    if (!this.bearer(req)) return send(401, { error: "unauthorized" });
    if (path === "/api/translate/rooms" && req.method === "POST") {
      const id = String(body.id);
      this.roomTable.set(id, {
        id,
        visibility: String(body.visibility),
        venue: String(body.venue ?? "app"),
        members: [],
      });
      return send(200, { id, visibility: body.visibility, active: true, url: `${this.url}/rooms/${id}` });
    }
    if (room?.[2]) {
      const found = this.roomTable.get(decodeURIComponent(room[1]));
      if (!found) return send(404, { error: "room_not_found" });
      if (req.method === "GET") return send(200, { members: found.members });
      const member = found.members.find((m) => m.user_id === body.user_id);
      if (!member || (body.action !== "approve" && body.action !== "deny")) return send(400, { error: "invalid" });
      member.status = body.action === "approve" ? "approved" : "denied";
      return send(200, { ok: true });
    }
    if (path === "/api/rooms" && req.method === "POST") {
      const id = `mtg-${randomBytes(3).toString("hex")}`;
      this.roomTable.set(id, { id, visibility: String(body.visibility), venue: "video", members: [] });
      return send(200, {
        id,
        url: `${this.url}/${id}`,
        title: body.title ?? "",
        visibility: body.visibility,
        status: "scheduled",
      });
    }
    if (path === "/api/desktop/handoff" && req.method === "POST") {
      return send(200, {
        url: `${this.url}/handoff?next=${encodeURIComponent(String(body.next))}&target=${String(body.target)}`,
      });
    }
    return send(404, { error: "not found" });
  }

  // The web application's phone side: calls placed go to "dialing" with a room of their own and
  // move on only when a test moves them (`phoneMove`); hang-up ends them with the talk time.
  readonly phoneCalls = new Map<string, Record<string, unknown>>();
  phoneContacts: Record<string, unknown>[] = [];
  phoneAccess: Record<string, unknown> = {
    ui: "allowed",
    allowed: true,
    service_ok: true,
    from_numbers: [{ id: "num-1", e164: "+5511900001111", label: "Office" }],
  };
  phoneTariffs: Record<string, unknown> = {};

  phoneMove(id: string, status: string, extra: Record<string, unknown> = {}) {
    const call = this.phoneCalls.get(id);
    if (call) Object.assign(call, { status, ...extra });
  }

  private phone(url: URL, req: IncomingMessage, body: Record<string, unknown>, send: (s: number, p?: unknown) => void) {
    if (!this.bearer(req)) return send(401, { error: "unauthorized" });
    const path = url.pathname.slice("/api/phone/".length);
    const now = () => new Date().toISOString();
    if (path === "access") {
      const to = url.searchParams.get("to");
      return send(200, to === null ? this.phoneAccess : { tariff: this.phoneTariffs[to] ?? null });
    }
    if (path === "contacts" && req.method === "GET") return send(200, { contacts: this.phoneContacts });
    if (path === "contacts" && req.method === "POST") {
      const contact = { ...body, id: randomUUID(), e164: body.phone ?? body.e164 };
      this.phoneContacts.unshift(contact);
      return send(200, { contact });
    }
    if (path === "calls" && req.method === "GET") {
      const limit = Number(url.searchParams.get("limit") ?? 30);
      return send(200, { calls: [...this.phoneCalls.values()].reverse().slice(0, limit) });
    }
    if (path === "calls" && req.method === "POST") {
      const id = randomUUID();
      const to = String(body.to ?? "");
      const call = {
        id,
        direction: "out",
        status: "dialing",
        remote_e164: to,
        remote_masked: to,
        remote_lang: body.remote_lang ?? null,
        seller_lang: body.seller_lang ?? null,
        contact_id: body.contact_id ?? null,
        created_at: now(),
        answered_at: null,
        ended_at: null,
        max_s: 3600,
      };
      this.phoneCalls.set(id, call);
      return send(200, { call, room: `ph_${randomUUID()}`, quote: { country: "BR", kind: "mobile" }, simulated: true });
    }
    const m = /^calls\/([^/]+)(?:\/(hangup|answer|reject|dtmf|recording))?$/.exec(path);
    const call = m ? this.phoneCalls.get(decodeURIComponent(m[1])) : undefined;
    if (!m || !call) return send(404, { error: "call_not_found" });
    if (!m[2] && req.method === "GET") return send(200, { call });
    if (m[2] === "hangup") {
      const answered = call.answered_at ? Date.parse(String(call.answered_at)) : NaN;
      const talk = Number.isFinite(answered) ? Math.round((Date.now() - answered) / 1000) : 0;
      const status = call.answered_at ? "ended" : "no_answer";
      Object.assign(call, { status, ended_at: now(), talk_s: talk, billed_s: talk });
      return send(200, { call });
    }
    if (m[2] === "answer") {
      Object.assign(call, { status: "answered", answered_at: now() });
      return send(200, { call, room: `ph_${randomUUID()}` });
    }
    if (m[2] === "recording" && req.method === "GET") return send(404, { error: "no_recording" });
    return send(200, {});
  }

  // A signed-in session as the hosted client stores it, for a page that starts signed in.
  sessionFor(email: string): Record<string, unknown> {
    return this.session(this.accounts.get(email) ?? this.addAccount(email));
  }

  private auth(url: URL, req: IncomingMessage, body: Record<string, string>, send: (s: number, p?: unknown) => void) {
    const path = url.pathname.slice("/auth/v1/".length);
    const fail = (status: number, code: string, msg: string) => send(status, { code: status, error_code: code, msg });
    if (path === "otp") {
      const account = this.accounts.get(body.email) ?? this.addAccount(body.email);
      this.codes.set(account.email, String(100000 + Math.floor(Math.random() * 900000)));
      return send(200, {});
    }
    if (path === "verify") {
      const account = this.accounts.get(body.email);
      if (!account || this.codes.get(account.email) !== body.token)
        return fail(403, "otp_expired", "Token has expired or is invalid");
      this.codes.delete(account.email);
      return send(200, this.session(account));
    }
    if (path === "token") return this.token(url.searchParams.get("grant_type"), body, send, fail);
    if (path === "authorize") return send(200, {});
    const issued = this.bearer(req);
    const account = issued && this.userById(issued.userId);
    if (path === "logout") return send(204);
    if (!issued || !account) return fail(403, "bad_jwt", "invalid JWT");
    if (path === "user") return send(200, this.userJson(account));
    const factor = /^factors\/([^/]+)\/(challenge|verify)$/.exec(path);
    if (factor && factor[1] === account.factorId) {
      if (factor[2] === "challenge") return send(200, { id: randomUUID(), type: "totp", expires_at: 9e9 });
      if (body.code !== account.totp) return fail(422, "mfa_verification_failed", "Invalid TOTP code entered");
      return send(200, this.session(account, "aal2", issued.signInAt));
    }
    return fail(404, "not_found", "no such endpoint");
  }

  private token(
    grant: string | null,
    body: Record<string, string>,
    send: (s: number, p?: unknown) => void,
    fail: (s: number, code: string, msg: string) => void,
  ) {
    if (grant === "password") {
      const account = this.accounts.get(body.email);
      if (!account || account.password !== body.password)
        return fail(400, "invalid_credentials", "Invalid login credentials");
      return send(200, this.session(account));
    }
    if (grant === "pkce") {
      const waiting = this.challenges.get(body.auth_code);
      const hashed = createHash("sha256")
        .update(body.code_verifier ?? "")
        .digest("base64url");
      if (!waiting || waiting.challenge !== hashed)
        return fail(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
      this.challenges.delete(body.auth_code);
      return send(200, this.session(this.userById(waiting.userId)!));
    }
    if (grant === "refresh_token") {
      const issued = this.refresh.get(body.refresh_token);
      if (!issued) return fail(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
      this.refresh.delete(body.refresh_token);
      return send(200, this.session(this.userById(issued.userId)!, issued.aal, issued.signInAt));
    }
    return fail(400, "validation_failed", "unsupported grant type");
  }

  // Stored objects by bucket and path, with the content type they came with.
  readonly objects = new Map<string, { type: string; upsert: string; size: number }>();

  private storage(url: URL, req: IncomingMessage, body: unknown, send: (s: number, p?: unknown) => void) {
    if (!this.bearer(req)) return send(400, { statusCode: "403", error: "Unauthorized", message: "invalid JWT" });
    const path = url.pathname.slice("/storage/v1/".length);
    if (path.startsWith("object/sign/")) {
      const key = path.slice("object/sign/".length);
      const expiresIn = (body as { expiresIn?: number }).expiresIn;
      return send(200, { signedURL: `/object/sign/${key}?token=t${expiresIn}` });
    }
    const key = decodeURIComponent(path.slice("object/".length));
    if (this.objects.has(key))
      return send(400, { statusCode: "409", error: "Duplicate", message: "The resource already exists" });
    const size = typeof body === "string" ? Buffer.byteLength(body) : JSON.stringify(body).length;
    // A file sent as a form carries its own type inside the form.
    const header = String(req.headers["content-type"]);
    const part = typeof body === "string" ? /content-type: ([^\r\n]+)/i.exec(body) : null;
    const type = header.startsWith("multipart/") && part ? part[1] : header;
    this.objects.set(key, { type, upsert: String(req.headers["x-upsert"]), size });
    return send(200, { Key: key, Id: randomUUID() });
  }

  private table(url: URL, req: IncomingMessage, body: unknown, send: (s: number, p?: unknown) => void) {
    if (!this.bearer(req)) return send(401, { message: "JWT expired", code: "PGRST301" });
    const name = url.pathname.slice("/rest/v1/".length);
    const all = (this.rows[name] ??= []);
    const matches = (row: Record<string, unknown>) =>
      [...url.searchParams].every(([column, filter]) =>
        filter.startsWith("eq.")
          ? String(row[column]) === filter.slice(3)
          : filter.startsWith("neq.")
            ? String(row[column]) !== filter.slice(4)
            : true,
      );
    let rows = all.filter(matches);
    if (req.method === "PATCH") rows.forEach((row) => Object.assign(row, body as object));
    if (req.method === "DELETE") this.rows[name] = all.filter((row) => !matches(row));
    const one = (req.headers.accept ?? "").includes("vnd.pgrst.object");
    if (one) return rows.length === 1 ? send(200, rows[0]) : send(406, { message: "no rows", code: "PGRST116" });
    rows = rows.map((row) => ({ ...row }));
    const order = /^(\w+)\.(asc|desc)/.exec(url.searchParams.get("order") ?? "");
    if (order) {
      const [, column, way] = order;
      rows.sort((a, b) => String(a[column]).localeCompare(String(b[column])) * (way === "desc" ? -1 : 1));
    }
    return send(200, rows);
  }
}

export const startBackend = () => new BackendServer().start();
