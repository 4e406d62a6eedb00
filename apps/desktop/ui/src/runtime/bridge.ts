// The pages' only road to native code: one wrapper per native command (generated from the
// command table, apps/desktop/native/src/shell/commands.table), one subscription per native
// event, and whether the page runs inside the desktop shell at all.
import { commandWrappers, type Invoke } from "./generated/commands";
import { findHost, type EventRecord, type Host } from "./host";

export type Unsubscribe = () => void;
export type PendingUnsubscribe = Promise<Unsubscribe>;
type Callback<T> = (payload: T) => void;

// The virtual camera's commands form a group of their own, without the prefix.
const VCAM_PREFIX = "vcam";

// The commands the pages know by a shorter name than the table's.
const SHORT_NAMES = {
  start: "startTranslation",
  stop: "stopTranslation",
  quit: "quitApp",
  notifications: "notificationsUpdate",
} as const;

type Wrappers = ReturnType<typeof commandWrappers>;
type Vcam = `${typeof VCAM_PREFIX}${string}`;
type Shortened = (typeof SHORT_NAMES)[keyof typeof SHORT_NAMES];
type NativeWrappers = { [K in keyof Wrappers as K extends Vcam | Shortened ? never : K]: Wrappers[K] } & {
  [K in keyof typeof SHORT_NAMES]: Wrappers[(typeof SHORT_NAMES)[K]];
};
type VcamWrappers = {
  [K in keyof Wrappers as K extends `${typeof VCAM_PREFIX}${infer R}` ? Uncapitalize<R> : never]: Wrappers[K];
};

// Every generated wrapper, under the member name the pages use.
function groupWrappers(wrappers: Wrappers) {
  const shortOf = new Map<string, string>(Object.entries(SHORT_NAMES).map(([s, full]) => [full, s]));
  const native: Record<string, unknown> = {};
  const vcam: Record<string, unknown> = {};
  for (const [member, wrapper] of Object.entries(wrappers)) {
    if (member.startsWith(VCAM_PREFIX)) {
      const rest = member.slice(VCAM_PREFIX.length);
      vcam[rest.charAt(0).toLowerCase() + rest.slice(1)] = wrapper;
    } else {
      native[shortOf.get(member) ?? member] = wrapper;
    }
  }
  return { native: native as NativeWrappers, vcam: vcam as VcamWrappers };
}

// Event name -> member of nativeEvents, and how the payload reaches the page.
const EVENTS = {
  onState: ["vq://state", "payload"],
  onSession: ["vq://session", "payload"],
  onEvent: ["vq://event", "payload"],
  onLog: ["vq://log", "payload"],
  onAlert: ["vq://alert", "payload"],
  onPtt: ["vq://ptt", "payload"],
  onMicReopened: ["vq://mic-reopened", "device"],
  onSettings: ["vq://settings", "payload"],
  onSettingsShown: ["vq://settings-shown", "nothing"],
  onSettingsPanel: ["vq://settings-panel", "nothing"],
  onDeepLink: ["vq://deeplink", "nothing"],
  onAuth: ["vq://auth", "nothing"],
  onSignOut: ["vq://sign-out", "nothing"],
  onCreateRoom: ["vq://create-room", "nothing"],
  onJoinRoom: ["vq://join-room", "nothing"],
  onPhoneOpen: ["vq://phone-open", "nothing"],
  onToast: ["vq://toast", "payload"],
  onMinutesRefresh: ["vq://minutes-refresh", "nothing"],
  onSalaLink: ["vq://sala-link", "nothing"],
  onMeeting: ["vq://meeting", "payload"],
  onMeetingClose: ["vq://meeting-close", "nothing"],
  onMeetingCaption: ["vq://meeting-caption", "payload"],
  onDock: ["vq://dock", "payload"],
  onPanelOpen: ["vq://panel-open", "object"],
  onPillCaptions: ["vq://pill-captions", "payload"],
} as const;

type Unwrap = "payload" | "device" | "nothing" | "object";

function unwrap(kind: Unwrap, payload: unknown): unknown {
  switch (kind) {
    case "payload":
      return payload;
    case "nothing":
      return undefined;
    case "device": {
      const device = (payload as { device?: unknown } | null | undefined)?.device;
      return typeof device === "string" ? device : "";
    }
    case "object":
      return payload === null || payload === undefined ? {} : payload;
  }
}

const OUTSIDE = "not running in the desktop shell";

export function createBridge(host: Host | undefined) {
  const invoke: Invoke = <T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> =>
    host ? (host.invoke(cmd, args) as Promise<T>) : Promise.reject(OUTSIDE);

  const subscribe = <T>(event: string, kind: Unwrap, callback: Callback<T>): PendingUnsubscribe => {
    if (!host) return Promise.reject(OUTSIDE);
    return host
      .listen(event, (record: EventRecord) => callback(unwrap(kind, record.payload) as T))
      .then((id) => () => void host.unlisten(event, id).catch(() => undefined));
  };

  const wrappers = commandWrappers(invoke);
  const grouped = groupWrappers(wrappers);

  const nativeCommands = {
    ...grouped.native,
    // Sent as false rather than null when left out.
    calibStart: (holdMic = false) => wrappers.calibStart(holdMic),
    // A notice to every window; native code is not involved beyond passing it on.
    toast: (text: string): Promise<void> => (host ? host.emit("vq://toast", text) : Promise.reject(OUTSIDE)),
  };

  const vcamCommands = {
    ...grouped.vcam,
    // The command takes whole, non-negative milliseconds.
    setDelay: (ms: number) => wrappers.vcamSetDelay(Math.max(0, Math.round(ms))),
    onStatus: <T = unknown>(callback: Callback<T>) => subscribe("vcam-status", "payload", callback),
  };

  const nativeEvents = Object.fromEntries(
    Object.entries(EVENTS).map(([member, [event, kind]]) => [
      member,
      (callback: Callback<unknown>) => subscribe(event, kind, callback),
    ]),
  ) as { [K in keyof typeof EVENTS]: <T = unknown>(callback: Callback<T>) => PendingUnsubscribe };

  return { nativeCommands, vcamCommands, nativeEvents, inDesktopShell: host !== undefined };
}

const bridge = createBridge(findHost());

export const nativeCommands = bridge.nativeCommands;
export const vcamCommands = bridge.vcamCommands;
export const nativeEvents = bridge.nativeEvents;
export const inDesktopShell = bridge.inDesktopShell;
