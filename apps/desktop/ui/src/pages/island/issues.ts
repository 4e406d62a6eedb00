// Start problems: automatic retries while no server is free, the deadline of a server that is
// still coming up, slow connections, network blocks and the errors that need the user.

export type NetKind = "tls" | "html" | "timeout" | "other";
export type StartIssue =
  | { kind: "retrying"; secondsLeft: number; attempt: number; max: number }
  | { kind: "gave_up"; attempts: number }
  | { kind: "mic"; device: string }
  | { kind: "no_minutes" }
  | { kind: "unauthorized" }
  | { kind: "org_blocked" }
  | { kind: "legal" }
  | { kind: "error"; code: string; detail: string; ref: string }
  | { kind: "blocked"; netKind: NetKind; host: string }
  | { kind: "starting"; etaS: number; elapsedS: number }
  | { kind: "slow"; detail: string };

export const RETRY_WAITS_S = [15, 15, 30, 30, 60];
export const MAX_RETRIES = RETRY_WAITS_S.length;
export const SLOW_AFTER_MS = 20_000;
const ROOM_REFUSALS = new Set([
  "room_not_found",
  "room_ended",
  "room_forbidden",
  "room_full",
  "too_many_languages",
  "room_busy",
  "invalid_room",
  "invalid_language",
]);

type Group = "no_server" | "mic" | "no_minutes" | "unauthorized" | "org_blocked" | "legal" | "error";
export function groupOf(code: string): Group {
  switch (code) {
    case "no_server":
      return "no_server";
    case "mic_unavailable":
      return "mic";
    case "no_minutes":
      return "no_minutes";
    case "unauthorized":
    case "auth_required":
      return "unauthorized";
    case "org_blocked":
      return "org_blocked";
    case "legal_required":
      return "legal";
    default:
      return "error";
  }
}

export const isRoomRefusal = (code: string) => ROOM_REFUSALS.has(code);
export const startDeadlineS = (etaS: number) => Math.max(720, Math.ceil(Math.max(0, etaS) * 2 + 120));
export const errorRef = (random: () => number = Math.random) =>
  `V-${Math.floor(random() * 0x10000)
    .toString(16)
    .toUpperCase()
    .padStart(4, "0")}`;

export const asksForUser = (i: StartIssue | null) =>
  i !== null && ["gave_up", "error", "unauthorized", "org_blocked", "mic", "blocked"].includes(i.kind);

export function issueStatusKey(i: StartIssue): string {
  switch (i.kind) {
    case "unauthorized":
      return "start.status.signIn";
    case "org_blocked":
      return "start.status.openAccount";
    case "mic":
      return "start.status.mic";
    case "blocked":
      return "start.status.blocked";
    case "retrying":
    case "starting":
      return "start.status.waiting";
    case "slow":
      return "start.status.slow";
    case "no_minutes":
      return "start.noMinutes";
    case "error":
      return i.code === "replaced" ? "issue.replaced.action" : "start.status.error";
    default:
      return "start.status.error";
  }
}

export function errorKeyOf(code: string): string {
  if (isRoomRefusal(code)) return `sala.error.${code}`;
  if (code === "not_configured") return "start.error.unavailable";
  if (code === "room_in_use") return "engine.error.room_in_use";
  if (code === "billing_unavailable") return "engine.error.billing_unavailable";
  return "start.error.generic";
}

export type SessionLike = { state?: string; detail?: string } | undefined;
export type IssueInput = {
  status: string;
  errorCode: string;
  error: string;
  micIssue?: { kind: string; device: string };
  passthrough: boolean;
  sessions: { room?: SessionLike; out?: SessionLike; in?: SessionLike };
};

export type IssueDeps = {
  start(): void;
  stop(): void;
  report(level: "info" | "warn" | "error", event: string, message: string, context: Record<string, unknown>): void;
  random?: () => number;
};

// The session detail the issues read: the room's, else the outgoing one's until it is ready,
// then the incoming one's.
function detailOf(s: IssueInput["sessions"]): string {
  if (s.room) return s.room.detail ?? "";
  if (s.out?.state === "ready") return s.in?.detail ?? "";
  return s.out?.detail ?? "";
}

function connectionOf(x: IssueInput): "idle" | "ready" | "connecting" {
  const first = x.sessions.room ?? x.sessions.out;
  if (x.status !== "running" || x.passthrough || !first?.state) return "idle";
  if ((x.sessions.room?.detail ?? "").startsWith("approval:")) return "idle";
  return first.state === "ready" ? "ready" : "connecting";
}

function blockedOf(detail: string): { netKind: NetKind; host: string } | null {
  const m = /^blocked:([^:]*):(.*)$/.exec(detail);
  if (!m) return null;
  const kind = (["tls", "html", "timeout"].includes(m[1]) ? m[1] : "other") as NetKind;
  return { netKind: kind, host: m[2] };
}

function etaOf(s: IssueInput["sessions"]): number | null {
  for (const one of [s.room, s.out, s.in]) {
    const m = /^starting:(-?\d+(?:\.\d+)?)/.exec(one?.detail ?? "");
    if (m) return Number(m[1]);
  }
  return null;
}

export class StartIssueTracker {
  private attempts = 0;
  private retryAt: number | null = null;
  private gaveUp = false;
  private dismissed = false;
  private connectingSince: number | null = null;
  private estimate: { etaS: number; since: number } | null = null;
  private ref = "";
  private lastKey = "";
  private lastBlocked = "";
  private input: IssueInput | null = null;

  constructor(private readonly deps: IssueDeps) {}

  // Follows one engine view; `now` in ms.
  observe(x: IssueInput, now: number) {
    this.input = x;
    const key = `${x.status}|${x.errorCode}`;
    if (key !== this.lastKey) {
      this.lastKey = key;
      if (!this.dismissed) this.react(x, now);
    }
    const conn = connectionOf(x);
    if (conn === "ready") {
      this.attempts = 0;
      this.gaveUp = false;
      this.retryAt = null;
      this.connectingSince = null;
    } else if (conn === "connecting") this.connectingSince ??= now;
    else this.connectingSince = null;
    this.followEstimate(x, now);
    this.followBlocked(x);
    this.tick(now);
  }

  private react(x: IssueInput, now: number) {
    if (x.status === "starting") this.retryAt = null;
    if (x.status !== "error") return;
    const group = groupOf(x.errorCode);
    if (group === "no_server") {
      this.attempts += 1;
      if (this.attempts <= MAX_RETRIES) {
        this.retryAt = now + RETRY_WAITS_S[this.attempts - 1] * 1000;
      } else {
        this.retryAt = null;
        this.gaveUp = true;
        this.deps.report("error", "engine.no_server_gave_up", "no translation server after 5 retries", {
          retries: MAX_RETRIES,
        });
      }
      return;
    }
    this.retryAt = null;
    this.gaveUp = false;
    this.attempts = 0;
    if (group === "error") {
      this.ref = errorRef(this.deps.random);
      if (x.errorCode === "replaced")
        this.deps.report("info", "sala.replaced", "joined from another device", { ref: this.ref });
      else
        this.deps.report("error", "engine.start_failed", x.error || x.errorCode, { code: x.errorCode, ref: this.ref });
    } else if (group === "unauthorized") {
      this.deps.report("warn", "engine.unauthorized", "session ticket refused (401)", { code: x.errorCode });
    } else if (group === "org_blocked") {
      const tag = /\[(feature_[a-z_]+)\]\s*$/.exec(x.error);
      this.deps.report("warn", "engine.org_blocked", "session ticket refused by the company (403)", {
        code: x.errorCode,
        server_code: tag ? tag[1] : null,
      });
    }
  }

  private followEstimate(x: IssueInput, now: number) {
    const firstReady = (x.sessions.room ?? x.sessions.out)?.state === "ready";
    const eta = x.status === "running" ? etaOf(x.sessions) : null;
    if (x.status !== "running" || firstReady) this.estimate = null;
    else if (eta !== null) this.estimate = { etaS: eta, since: this.estimate?.since ?? now };
  }

  private followBlocked(x: IssueInput) {
    const b = x.status === "running" ? blockedOf(detailOf(x.sessions)) : null;
    const key = b ? `${b.netKind}|${b.host}` : "";
    if (b && key !== this.lastBlocked) {
      this.deps.report("warn", "session.network_blocked", "network is blocking the translation server", {
        kind: b.netKind,
        host: b.host,
      });
    }
    this.lastBlocked = key;
  }

  // The 1 s clock: due retries start the engine, a passed start deadline gives up.
  tick(now: number) {
    if (this.retryAt !== null && now >= this.retryAt) {
      this.retryAt = null;
      this.deps.start();
    }
    if (this.estimate && now >= this.estimate.since + startDeadlineS(this.estimate.etaS) * 1000) {
      this.deps.report("error", "engine.starting_timeout", "server did not come up after its ETA", {
        eta_s: this.estimate.etaS,
      });
      this.estimate = null;
      this.gaveUp = true;
      this.deps.stop();
    }
  }

  // Whether the 1 s clock is needed at all.
  get clockNeeded(): boolean {
    return this.retryAt !== null || this.connectingSince !== null || this.estimate !== null;
  }

  issue(now: number): StartIssue | null {
    const x = this.input;
    if (this.dismissed || !x) return null;
    if (this.retryAt !== null) {
      return {
        kind: "retrying",
        secondsLeft: Math.max(0, Math.ceil((this.retryAt - now) / 1000)),
        attempt: this.attempts,
        max: MAX_RETRIES,
      };
    }
    if (this.gaveUp) return { kind: "gave_up", attempts: MAX_RETRIES };
    const running = x.status === "running";
    if (
      (x.status === "error" && x.errorCode === "mic_unavailable") ||
      (running && x.micIssue?.kind === "unavailable")
    ) {
      return { kind: "mic", device: x.micIssue?.device ?? "" };
    }
    if (x.status === "error") {
      const group = groupOf(x.errorCode);
      if (group === "no_server") return { kind: "gave_up", attempts: MAX_RETRIES };
      if (group === "error") return { kind: "error", code: x.errorCode, detail: x.error || x.errorCode, ref: this.ref };
      if (group !== "mic") return { kind: group };
    }
    if (running) {
      const b = blockedOf(detailOf(x.sessions));
      if (b) return { kind: "blocked", ...b };
      if (this.estimate)
        return { kind: "starting", etaS: this.estimate.etaS, elapsedS: Math.floor((now - this.estimate.since) / 1000) };
      if (this.connectingSince !== null && now - this.connectingSince >= SLOW_AFTER_MS) {
        return { kind: "slow", detail: detailOf(x.sessions) };
      }
    }
    return null;
  }

  cancel() {
    this.retryAt = null;
    this.attempts = 0;
    this.gaveUp = false;
    this.estimate = null;
    this.dismissed = true;
    const status = this.input?.status;
    if (status === "running" || status === "starting") this.deps.stop();
  }

  noteManualStart() {
    this.dismissed = false;
    this.gaveUp = false;
    this.retryAt = null;
    this.attempts = 0;
  }
}

// What the power button does, as a decision the view carries out.
export type PowerDecision = "sign_in" | "open_org" | "minutes_notice" | "rejoin" | "toggle" | "stop_slow" | "none";
export function powerDecision(x: {
  issue: StartIssue | null;
  status: string;
  minutesRefused: boolean;
  voiceMode: string;
  rememberedRoom: boolean;
}): PowerDecision {
  const { issue } = x;
  if (issue?.kind === "unauthorized") return "sign_in";
  if (issue?.kind === "org_blocked") return "open_org";
  const idle = x.status !== "running" && x.status !== "starting" && x.status !== "stopping";
  if (idle) {
    if (x.minutesRefused && x.voiceMode !== "original") return "minutes_notice";
    const retryInRoom = issue?.kind === "error" && (issue.code === "replaced" || !isRoomRefusal(issue.code));
    if (x.rememberedRoom && retryInRoom) return "rejoin";
    return "toggle";
  }
  if (x.status === "running") return issue?.kind === "slow" ? "stop_slow" : "toggle";
  return "none";
}
