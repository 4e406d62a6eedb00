// Rules of the audio section: which devices are in use, what counts as the virtual microphone,
// the call-capture choices and the texts of install refusals and wiring lines.
import { translate, type TextParams } from "../../i18n/translate";
import type { DeviceReport } from "./hooks";

const UNIT_SEPARATOR = "\u001f";
type Lookup = (key: string, params?: TextParams) => string;

export type DeviceFacts = {
  status?: string;
  micInUse?: string;
  phonesInUse?: string;
  defaultInput?: string;
  defaultOutput?: string;
};

const text = (v: unknown) => (typeof v === "string" ? v : "");

// The status' device counts only while a translation runs; before that the report says which
// device the system has chosen.
export function devicesInUse(report: DeviceReport | null, status: DeviceFacts): { mic: string; phones: string } {
  const running = status.status === "running";
  const pick = (...names: unknown[]) => names.map(text).find((n) => n !== "") ?? "";
  return {
    mic: pick(running ? status.micInUse : "", report?.systemMic, status.defaultInput, report?.defaultInput),
    phones: pick(running ? status.phonesInUse : "", report?.systemPhones, status.defaultOutput, report?.defaultOutput),
  };
}

export function isNoisePoor(quality: unknown): boolean {
  const q = quality as { level?: unknown; reason?: unknown } | null | undefined;
  return q?.level === "poor" && q?.reason === "noise";
}

// Windows numbers a second copy of an endpoint "2- …" and the cable's driver adds its own name
// in parentheses; neither changes which device it is.
function plainEndpointName(name: string): string {
  return name
    .trim()
    .toLowerCase()
    .replace(/\(\d+- /g, "(")
    .replace(/^\d+- /, "")
    .replace(/\s*\(vb-audio virtual cable\)$/, "");
}

export function virtualMicPresent(outputs: readonly { name: string }[] | undefined, ownDriver: boolean): boolean {
  if (ownDriver) return true;
  return (outputs ?? []).some((o) => {
    const plain = plainEndpointName(text(o.name));
    return plain === "cable input" || plain === "tolvera phone";
  });
}

// On Linux the microphone is ours, made by the install: only native code's status knows whether
// it is there, whatever the outputs are called.
export function virtualMicReady(
  status: VirtualAudioStatus | null,
  platform: string,
  outputs: readonly { name: string }[] | undefined,
  ownDriver: boolean,
): boolean {
  if ((text(status?.platform) || platform) === "linux") return status?.micReady === true;
  return virtualMicPresent(outputs, ownDriver);
}

export function isOwnOrCableDevice(name: string): boolean {
  const n = name.toLowerCase();
  if (n.includes("voicemeeter")) return false;
  return ["cable", "vb-audio", "tolvera mic", "tolvera speaker", "tolvera phone"].some((w) => n.includes(w));
}

export type DriverInfo = {
  supported?: boolean;
  installed?: boolean;
  version?: string | null;
  bundledVersion?: string | null;
  updateAvailable?: boolean;
  compatible?: boolean;
  latencyMs?: number | null;
  micInUse?: boolean;
  needsApproval?: boolean;
};

export type VirtualAudioStatus = {
  platform?: string;
  micReady?: boolean;
  micLabel?: string;
  driver?: boolean;
  driverInfo?: DriverInfo | null;
};

// The name the calling program lists the virtual microphone under: native code's, else (no
// status yet) the one it has on this system: on Linux what our install makes, elsewhere the
// cable's capture end.
export function virtualMicLabel(status: VirtualAudioStatus | null, platform = ""): string {
  const label = text(status?.micLabel);
  if (label) return label;
  return (text(status?.platform) || platform) === "linux" ? "Tolvera Microfone" : "CABLE Output";
}

export type DriverMode =
  | { kind: "vbcable" }
  | { kind: "installed"; version: string; update: string | null; latencyMs: number | null; inUse: boolean }
  | { kind: "approval" }
  | { kind: "install"; repair: boolean };

export function driverMode(status: VirtualAudioStatus | null): DriverMode {
  const d = status?.driverInfo;
  if (!d || !d.supported) return { kind: "vbcable" };
  if (status?.driver && d.installed && d.compatible)
    return {
      kind: "installed",
      version: text(d.version),
      update: d.updateAvailable ? text(d.bundledVersion) || null : null,
      latencyMs: typeof d.latencyMs === "number" ? d.latencyMs : null,
      inUse: d.micInUse === true,
    };
  if (d.needsApproval && !d.installed) return { kind: "approval" };
  if (text(d.bundledVersion)) return { kind: "install", repair: d.installed === true };
  return { kind: "vbcable" };
}

function splitRefusal(error: unknown): { code: string; reference: string; whole: string } {
  const whole = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  const at = whole.indexOf(UNIT_SEPARATOR);
  return at < 0
    ? { code: whole, reference: "", whole }
    : { code: whole.slice(0, at), reference: whole.slice(at + 1), whole };
}

const withReference = (shown: string, reference: string) => (reference ? `${shown} · ${reference}` : shown);

const CABLE_CODES = ["download", "denied", "failed", "restart", "cancelled", "unsupported"];

export function cableInstallError(error: unknown, t: Lookup = translate): string {
  const { code, reference, whole } = splitRefusal(error);
  if (CABLE_CODES.includes(code)) return withReference(t(`vmic.fail.${code}`), reference);
  return t("audio.cable.install.failed", { error: whole || t("audio.cable.install.noDriver") });
}

const DRIVER_CODES = [
  "missing",
  "denied",
  "blocked",
  "failed",
  "notLoaded",
  "unsupported",
  "removeFailed",
  "needsApproval",
];

export function driverFailText(error: unknown, t: Lookup = translate): string {
  const { code, reference, whole } = splitRefusal(error);
  if (whole.includes("translation_on")) return t("vmic.driverFail.busy");
  if (DRIVER_CODES.includes(code)) return withReference(t(`vmic.driverFail.${code}`), reference);
  return t("vmic.driverFail.failed");
}

// "wire." key, detail, optional second key; anything else is already a text.
export function wiringText(entry: string, t: Lookup = translate): string {
  const [key, detail = "", second] = entry.split(UNIT_SEPARATOR);
  if (!key.startsWith("wire.")) return entry;
  const line = t(key, { detail });
  return second ? `${line} [${t(second)}]` : line;
}

export const LOOPBACK_PREFIX = "loopback:";
export const OWN_SPEAKER = "tolvera:speaker";

export type CallOption = { value: string; label: string; disabled: boolean; missing?: boolean };

// The call-capture select: its options in order and the value it shows. A stored choice the
// system no longer has stays listed, marked missing, so the user sees it and picks another
// instead of having it replaced behind their back.
export function callCaptureChoices(
  report: DeviceReport | null,
  stored: string,
  ownDriver: boolean,
  t: Lookup = translate,
): { options: CallOption[]; value: string } {
  const noLoopback = report?.loopbackSupported === false;
  const names = (list: { name: string }[] | undefined) =>
    (list ?? []).map((d) => text(d.name)).filter((n) => n && !isOwnOrCableDevice(n));
  const options: CallOption[] = [
    { value: "", label: t("audio.loopback.phones"), disabled: false },
    ...names(report?.outputs).map((name) => ({
      value: LOOPBACK_PREFIX + name,
      label: t("audio.loopback", { name }),
      disabled: noLoopback,
    })),
    ...(ownDriver ? [{ value: OWN_SPEAKER, label: t("audio.call.speaker"), disabled: false }] : []),
    ...names(report?.inputs).map((name) => ({ value: name, label: name, disabled: false })),
  ];
  const bare = stored.startsWith(LOOPBACK_PREFIX) ? stored.slice(LOOPBACK_PREFIX.length) : stored;
  if (stored === "" || (stored !== OWN_SPEAKER && isOwnOrCableDevice(bare))) return { options, value: "" };
  if (!options.some((o) => o.value === stored)) {
    const label = stored.startsWith(LOOPBACK_PREFIX) ? t("audio.loopback", { name: bare }) : stored;
    // Only a report that was read can say a device is gone.
    options.unshift({ value: stored, label, disabled: false, missing: report !== null });
  }
  return { options, value: stored };
}
