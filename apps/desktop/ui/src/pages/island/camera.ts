// The island's rules for the virtual camera: what the picture and the voice are, the badges laid
// over the picture, the delay that keeps the picture in step with the translated voice, the
// billing of camera time, and how each camera state presents itself.
import type { CameraReport, CameraStanding } from "../../api/web";
import type { VcamStatus } from "../settings/camera";

export type CameraModes = { video: "none" | "camera" | "avatar"; audio: "translated" | "original" };
export type BadgeKind = "avatar" | "translation";

export function cameraModes(x: {
  status: VcamStatus | null;
  running: boolean;
  passthrough: boolean;
  roomSession: boolean;
  roomCallVoice: string;
  translateOut: boolean;
}): CameraModes {
  const s = x.status;
  const shown = s?.supported === true && s.installed === true && s.enabled === true;
  const video = !shown ? "none" : s.source === "camera" ? "camera" : "avatar";
  const translates = x.roomSession ? x.roomCallVoice !== "original" : x.translateOut;
  return { video, audio: x.running && !x.passthrough && translates ? "translated" : "original" };
}

export function badgeKinds(modes: CameraModes, aiBadge: boolean | undefined): BadgeKind[] {
  const kinds: BadgeKind[] = [];
  if (modes.video === "avatar") kinds.push("avatar");
  if (modes.audio === "translated" && aiBadge !== false) kinds.push("translation");
  return kinds;
}

const BADGE_TEXTS: Record<string, [string, string]> = {
  pt: ["Avatar gerado por IA", "Tradução por IA"],
  en: ["AI-generated avatar", "AI translation"],
  es: ["Avatar generado por IA", "Traducción por IA"],
  fr: ["Avatar généré par IA", "Traduction par IA"],
  de: ["KI-generierter Avatar", "KI-Übersetzung"],
  it: ["Avatar generato dall'IA", "Traduzione con IA"],
  nl: ["Door AI gegenereerde avatar", "AI-vertaling"],
  pl: ["Awatar wygenerowany przez AI", "Tłumaczenie AI"],
  tr: ["Yapay zekâ ile üretilmiş avatar", "Yapay zekâ çevirisi"],
  ru: ["Аватар, созданный ИИ", "Перевод ИИ"],
  ja: ["AI 生成アバター", "AI 翻訳"],
  zh: ["AI 生成的虚拟形象", "AI 翻译"],
  ko: ["AI 생성 아바타", "AI 번역"],
  hi: ["AI से बना अवतार", "AI अनुवाद"],
  id: ["Avatar buatan AI", "Terjemahan AI"],
  ar: ["أفاتار مُنشأ بالذكاء الاصطناعي", "ترجمة بالذكاء الاصطناعي"],
};

// The language's primary subtag picks the texts; a language without its own uses English.
export const badgeLang = (lang: string) => {
  const primary = (lang || "en").split(/[-_]/)[0].toLowerCase();
  return BADGE_TEXTS[primary] ? primary : "en";
};

export function badgeText(kind: BadgeKind, lang: string): string {
  return BADGE_TEXTS[badgeLang(lang)][kind === "avatar" ? 0 : 1];
}

export const overlayKey = (kinds: BadgeKind[], lang: string) => `${kinds.join("+")}@${lang}`;

// ---- overlay layout ---------------------------------------------------------------------------

export const OVERLAY_HEIGHT = 44;
export const OVERLAY_MAX_WIDTH = 1200;
export const OVERLAY_FONT =
  '600 21px "Segoe UI", "Segoe UI Variable", system-ui, "Noto Sans", "Microsoft YaHei", "Yu Gothic UI", "Malgun Gothic", "Nirmala UI", sans-serif';
const PILL_PADDING = 28;
const SPARKLE = 18;
const SPARKLE_CENTRE = 14;
const TEXT_GAP = 8;
const PILL_GAP = 10;
const FILL: Record<BadgeKind, string> = { avatar: "rgba(10, 10, 14, 0.82)", translation: "rgba(10, 10, 14, 0.66)" };

export type PillLayout = {
  kind: BadgeKind;
  text: string;
  x: number;
  width: number;
  fill: string;
  sparkleX: number;
  // Where the text starts (left to right) or ends (mirrored).
  textX: number;
};
export type OverlayLayout = { width: number; height: number; rtl: boolean; pills: PillLayout[] };

export function overlayLayout(kinds: BadgeKind[], lang: string, measure: (text: string) => number): OverlayLayout {
  const rtl = badgeLang(lang) === "ar";
  const pills: PillLayout[] = [];
  let x = 0;
  for (const kind of kinds) {
    const text = badgeText(kind, lang);
    const width = Math.ceil(measure(text)) + PILL_PADDING + SPARKLE + TEXT_GAP;
    const lead = SPARKLE_CENTRE;
    const textFrom = SPARKLE_CENTRE + SPARKLE / 2 + TEXT_GAP;
    pills.push({
      kind,
      text,
      x,
      width,
      fill: FILL[kind],
      sparkleX: rtl ? x + width - lead : x + lead,
      textX: rtl ? x + width - textFrom : x + textFrom,
    });
    x += width + PILL_GAP;
  }
  const width = Math.min(OVERLAY_MAX_WIDTH, Math.max(0, x - PILL_GAP));
  return { width, height: OVERLAY_HEIGHT, rtl, pills };
}

export type OverlayPicture = { rgba: number[]; width: number; height: number };

// Sends the overlay when its key changes; a failed send forgets the key so the next change
// sends again.
export class OverlaySender {
  private key: string | null = null;
  constructor(
    private readonly render: (kinds: BadgeKind[], lang: string) => OverlayPicture,
    private readonly send: (rgba: number[] | null, width: number, height: number) => Promise<unknown>,
  ) {}

  update(kinds: BadgeKind[], lang: string, supported: boolean) {
    const key = overlayKey(kinds, lang);
    if (!supported || key === this.key) return;
    this.key = key;
    const forget = () => void (this.key === key && (this.key = null));
    try {
      const p = kinds.length ? this.render(kinds, lang) : null;
      void this.send(p ? p.rgba : null, p ? p.width : 0, p ? p.height : 0).catch(forget);
    } catch {
      forget();
    }
  }
}

// ---- delay ------------------------------------------------------------------------------------

const LATENCY_MIN_MS = 100;
const LATENCY_MAX_MS = 8000;
const LATENCY_WEIGHT = 0.3;
const LATENCY_STEP_MS = 1000;
const SEEN_LIMIT = 400;
const SEEN_KEEP = 200;
const DELAY_STEP_MS = 50;

// The smoothed latency of outgoing sentences, each sentence counted once.
export class LatencyMeter {
  mean: number | null = null;
  private seen: string[] = [];
  private seenSet = new Set<string>();

  feed(key: string, totalMs: number) {
    if (this.seenSet.has(key)) return;
    this.seen.push(key);
    this.seenSet.add(key);
    if (this.seen.length > SEEN_LIMIT) {
      this.seen = this.seen.slice(-SEEN_KEEP);
      this.seenSet = new Set(this.seen);
    }
    if (!Number.isFinite(totalMs) || totalMs < LATENCY_MIN_MS || totalMs > LATENCY_MAX_MS) return;
    if (this.mean === null) this.mean = Math.round(totalMs);
    else {
      const step = Math.max(-LATENCY_STEP_MS, Math.min(LATENCY_STEP_MS, totalMs - this.mean));
      this.mean = Math.round(this.mean + LATENCY_WEIGHT * step);
    }
  }
}

export function delayWanted(last: number | null, target: number): boolean {
  if (last === null) return true;
  if (target === 0 && last !== 0) return true;
  return Math.abs(target - last) >= DELAY_STEP_MS;
}

// Tells the camera its delay when the target moved far enough; a failed send forgets the value.
export class DelaySender {
  private last: number | null = null;
  constructor(private readonly send: (ms: number) => Promise<unknown>) {}

  update(target: number, supported: boolean) {
    if (!supported || !delayWanted(this.last, target)) return;
    this.last = target;
    void this.send(target).catch(() => void (this.last === target && (this.last = null)));
  }
}

// ---- billing ----------------------------------------------------------------------------------

export type BlockReason = "paid_only" | "no_minutes" | "signed_out";
export type CameraBilling = { live: CameraStanding | null; block: BlockReason | null };

// On air: the camera shows something real (the webcam, or an avatar that is ready) to a call.
export function cameraOnAir(s: VcamStatus | null): boolean {
  if (!s || s.supported !== true || s.installed !== true || s.enabled !== true) return false;
  if (!["live", "original", "busy"].includes(String(s.state))) return false;
  if (s.source === "bank_avatar") return s.bankReady === true;
  if (s.source === "own_avatar") return s.avatarReady === true;
  return true;
}

// The block shown: the server's, else a standing that refuses the camera.
export function billingBlock(billing: CameraBilling, standing: CameraStanding | null | undefined): BlockReason | null {
  if (billing.block) return billing.block;
  if (standing && !standing.allowed) return standing.reason ?? "paid_only";
  return null;
}

export const USAGE_TICK_MS = 5_000;
const USAGE_STEP_MAX_S = 15;
const USAGE_REPORT_MS = 60_000;

type Usage = { id: string; totalS: number; accepted: boolean; inFlight: boolean };

export type UsagePort = {
  now(): number;
  uuid(): string;
  // "ready": reports go out; "signed_out": the hosted account has no user; "none": nothing is sent.
  account(): "ready" | "signed_out" | "none";
  report(usage: { id: string; totalS: number; final: boolean }): Promise<CameraReport>;
  answered(answer: CameraReport, final: boolean): void;
  block(reason: BlockReason): void;
};

const tenths = (s: number) => Math.round(s * 10) / 10;

// The camera's usage: one id per period on air, reported when it opens, every minute and once
// more, as final, when it closes. Any answer but "retry" accepts the id; until then each tick
// sends it again.
export class CameraUsageTicker {
  private open: Usage | null = null;
  private closing: Usage[] = [];
  private lastTick = 0;
  private lastReport = 0;

  constructor(private readonly port: UsagePort) {}

  // Whether the ticker still has something to do while the camera is off air.
  get busy() {
    return this.open !== null || this.closing.length > 0;
  }

  tick(onAir: boolean) {
    const now = this.port.now();
    // Whether this tick meant to report; a report the account kept back counts too.
    let reported = false;
    if (onAir && !this.open) {
      this.open = { id: this.port.uuid(), totalS: 0, accepted: false, inFlight: false };
      this.lastTick = this.lastReport = now;
      reported = true;
      this.send(this.open, false);
    } else if (this.open) {
      const stepS = Math.min(USAGE_STEP_MAX_S, Math.max(0, (now - this.lastTick) / 1000));
      this.open.totalS = tenths(this.open.totalS + stepS);
      this.lastTick = now;
      if (!onAir) {
        const closed = { ...this.open, accepted: false, inFlight: false };
        this.open = null;
        this.closing.push(closed);
        this.send(closed, true);
        return;
      }
      if (now - this.lastReport >= USAGE_REPORT_MS) {
        this.lastReport = now;
        reported = true;
        this.send(this.open, false);
      }
    }
    if (!reported && this.open && !this.open.accepted && !this.open.inFlight) this.send(this.open, false);
    if (!reported) for (const usage of this.closing) if (!usage.inFlight) this.send(usage, true);
  }

  private send(usage: Usage, final: boolean) {
    const account = this.port.account();
    if (account !== "ready") {
      if (account === "signed_out" && !final) this.port.block("signed_out");
      return;
    }
    usage.inFlight = true;
    const totalS = usage.totalS;
    void this.port.report({ id: usage.id, totalS, final }).then(
      (answer) => this.answer(usage, final, answer),
      () => this.answer(usage, final, { kind: "retry" }),
    );
  }

  private answer(usage: Usage, final: boolean, answer: CameraReport) {
    usage.inFlight = false;
    if (answer.kind === "retry") return;
    usage.accepted = true;
    if (final) this.closing = this.closing.filter((u) => u !== usage);
    this.port.answered(answer, final);
  }
}

export type BillingPort = {
  changed(billing: CameraBilling): void;
  turnOff(): void;
  // Tells the island: "no_minutes" opens the minutes notice, other reasons the camera card.
  blocked(reason: BlockReason): void;
  refreshMinutes(): void;
  log(level: "info", event: string, message: string, context: Record<string, unknown>): void;
};

// The camera's billing store: the last standing the web application gave, and the block after
// the server turned the camera off.
export class CameraBillingStore {
  value: CameraBilling = { live: null, block: null };
  constructor(private readonly port: BillingPort) {}

  private set(value: CameraBilling) {
    this.value = value;
    this.port.changed(value);
  }

  answered(answer: CameraReport, final: boolean) {
    if (answer.kind === "ok") {
      this.set({ live: answer.standing, block: null });
      if (answer.debitedS > 0 || final) this.port.refreshMinutes();
    } else if (answer.kind === "blocked") {
      this.set({ ...this.value, live: answer.standing });
      if (!final) this.block(answer.standing.reason ?? "paid_only");
    }
  }

  block(reason: BlockReason) {
    this.set({ ...this.value, block: reason });
    this.port.turnOff();
    this.port.blocked(reason);
    this.port.log("info", "camera.blocked", "Tolvera Camera turned off by the server", { reason });
  }

  clearBlock() {
    if (this.value.block) this.set({ ...this.value, block: null });
  }
}

// ---- presentation -----------------------------------------------------------------------------

export type CameraAction = "install" | "privacy" | "approval" | "retry" | "turnOff" | null;
export type CameraTone = "live" | "busy" | "warn" | "error" | "off";
export type CameraLook = {
  state: string;
  tone: CameraTone;
  togglable: boolean;
  action: CameraAction;
  head: string;
  body: string;
};

const LOOKS: Record<string, [CameraTone, boolean, CameraAction]> = {
  off: ["off", true, null],
  starting: ["busy", true, null],
  live: ["live", true, null],
  original: ["warn", true, null],
  busy: ["warn", true, "retry"],
  error: ["error", true, "retry"],
  noCamera: ["error", true, "turnOff"],
  notInstalled: ["off", false, "install"],
  needsApproval: ["error", false, "approval"],
  privacy: ["error", false, "privacy"],
};

const onLinux = (s: VcamStatus) => s.backend === "v4l2";

export function cameraLook(s: VcamStatus): CameraLook {
  const state = typeof s.state === "string" && LOOKS[s.state] ? s.state : "error";
  const [tone, togglable, action] = LOOKS[state];
  // Where the loopback module cannot be loaded, an install cannot help: say so instead.
  const linuxBody = state === "notInstalled" && onLinux(s) && s.supported !== true;
  return {
    state,
    tone,
    togglable,
    action,
    head: `cam.head.${state}`,
    body: linuxBody ? "cam.body.notInstalled.linux" : `cam.body.${state}`,
  };
}

const SUPPORT_CODE = /^V-[A-Z]{2}\d{2,3}$/;

// The error line's text key and support code, if any.
export function cameraErrorLine(s: VcamStatus | null, failed: boolean): { key: string; support: string } | null {
  const error = (s?.error ?? null) as { code?: unknown; support?: unknown } | null;
  const code = error && typeof error.code === "string" && error.code ? error.code : "";
  const support = error && typeof error.support === "string" && SUPPORT_CODE.test(error.support) ? error.support : "";
  if (code) {
    const key = code === "missing" && s && onLinux(s) ? "cam.err.missing.linux" : `cam.err.${code}`;
    return { key, support };
  }
  if (failed) return { key: "cam.err.failed", support };
  return null;
}
