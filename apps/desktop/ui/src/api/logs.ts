// Page log events, kept per window and shipped to the web application in small batches.
// Secrets never leave: tokens, e-mail addresses and credential-like members are removed first.
import { webApiUrl } from "./web";

export type LogLevel = "debug" | "info" | "warn" | "error";
export type LogEntry = {
  level: LogLevel;
  event: string;
  message: string;
  context: Record<string, unknown>;
  ts: string;
};
export type LogTarget = { webUrl: string; appVersion: string; token: () => Promise<string | null> };

const QUEUE_LIMIT = 100;
const BATCH = 20;
const FLUSH_MS = 5_000;
const CONTEXT_MEMBERS = 20;

// "eyJ" is "{\"" in base64url: the start of every JWT header.
const JWT = /eyJ[\w-]*\.[\w-]+\.[\w-]+/g;
const EMAIL = /[\w.+-]+@[\w-]+\.[\w.-]+/g;
const BEARER = /(bearer\s+)\S+/gi;
const SECRET_NAME = /token|secret|password|passwd|key|auth|cookie|e-?mail|bearer|jwt/i;

export function redactText(text: string): string {
  return text.replace(JWT, "[jwt]").replace(EMAIL, "[email]").replace(BEARER, "$1[redacted]");
}

export function redactContext(context: Record<string, unknown> | null | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(context ?? {}).slice(0, CONTEXT_MEMBERS)) {
    if (SECRET_NAME.test(name)) continue;
    if (value === null || value === undefined) out[name] = null;
    else if (typeof value === "number" || typeof value === "boolean") out[name] = value;
    else if (typeof value === "string") out[name] = redactText(value).slice(0, 300);
  }
  return out;
}

export type Clock = {
  now: () => Date;
  setTimer: (run: () => void, ms: number) => unknown;
};
const realClock: Clock = { now: () => new Date(), setTimer: (run, ms) => setTimeout(run, ms) };

export function createLogShipper(clock: Clock = realClock, os = "windows") {
  let queue: LogEntry[] = [];
  let target: LogTarget | null = null;
  let armed = false;

  const arm = () => {
    if (armed) return;
    armed = true;
    clock.setTimer(() => void flush(), FLUSH_MS);
  };

  async function flush(): Promise<void> {
    armed = false;
    const current = target;
    if (!current || !current.webUrl || queue.length === 0) return;
    const token = await current.token().catch(() => null);
    if (!token) return;
    const entries = queue.slice(0, BATCH);
    queue = queue.slice(BATCH);
    try {
      await fetch(webApiUrl(current.webUrl, "api/logs"), {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
        body: JSON.stringify({ entries, app_version: current.appVersion, os }),
        signal: AbortSignal.timeout(10_000),
      });
    } catch {
      // Shipping is best effort: a lost batch is not worth a report.
    }
    if (queue.length > 0) arm();
  }

  return {
    configure(next: LogTarget | null) {
      target = next;
    },
    log(level: LogLevel, event: string, message = "", context?: Record<string, unknown>) {
      queue.push({
        level,
        event: event.slice(0, 80),
        message: redactText(message).slice(0, 500),
        context: redactContext(context),
        ts: clock.now().toISOString(),
      });
      if (queue.length > QUEUE_LIMIT) queue = queue.slice(queue.length - QUEUE_LIMIT);
      arm();
    },
    flush,
    pending: () => queue.length,
  };
}

const shipper = createLogShipper();
export const configureLogShipping = (target: LogTarget | null) => shipper.configure(target);
export const logEvent = (level: LogLevel, event: string, message?: string, context?: Record<string, unknown>) =>
  shipper.log(level, event, message, context);
