// The pages' only road to native code: one wrapper per native command, one subscription per
// native event, and whether the page runs inside the desktop shell at all.
import { findHost, type EventRecord, type Host } from "./host";

export type Unsubscribe = () => void;
export type PendingUnsubscribe = Promise<Unsubscribe>;
type Callback<T> = (payload: T) => void;

// The commands the pages call with no arguments.
const NO_ARGS = {
  listDevices: "list_devices",
  openSoundSettings: "open_sound_settings",
  micTestClear: "mic_test_clear",
  calibStatus: "calib_status",
  calibStop: "calib_stop",
  calibWav: "calib_wav",
  calibCancel: "calib_cancel",
  getSettings: "get_settings",
  start: "start_translation",
  stop: "stop_translation",
  newSalaId: "new_sala_id",
  takeSalaLinks: "take_sala_links",
  callDetect: "call_detect",
  getOriginalMode: "get_original_mode",
  getState: "get_state",
  showWindow: "show_window",
  openSettings: "open_settings",
  closeMeeting: "close_meeting",
  focusMeeting: "focus_meeting",
  meetingStatus: "meeting_status",
  showLogin: "show_login",
  hideLogin: "hide_login",
  showIsland: "show_island",
  firstTestStart: "first_test_start",
  firstTestListening: "first_test_listening",
  firstTestStop: "first_test_stop",
  firstTestStatus: "first_test_status",
  firstTestReplay: "first_test_replay",
  firstTestVmic: "first_test_vmic",
  playTestSound: "play_test_sound",
  hideBar: "hide_bar",
  hideSettings: "hide_settings",
  resetBarPosition: "reset_bar_position",
  undockBar: "undock_bar",
  redockBar: "redock_bar",
  dockState: "dock_state",
  getRuntime: "get_runtime",
  copyRoomLink: "copy_room_link",
  linkRoom: "link_room",
  vbcableStatus: "vbcable_status",
  installVbcable: "install_vbcable",
  virtualAudioStatus: "virtual_audio_status",
  installDriver: "install_driver",
  openExtensionsSettings: "open_extensions_settings",
  quit: "quit_app",
  takeDeepLinks: "take_deep_links",
  authChanged: "auth_changed",
  updateCheck: "update_check",
  updateInstall: "update_install",
  appInfo: "app_info",
} as const;

const VCAM_NO_ARGS = {
  status: "vcam_status",
  listCameras: "vcam_list_cameras",
  install: "vcam_install",
  preview: "vcam_preview",
  clearBankAvatar: "vcam_clear_bank_avatar",
  openPrivacy: "vcam_open_privacy",
} as const;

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
  const invoke = <T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> =>
    host ? (host.invoke(cmd, args) as Promise<T>) : Promise.reject(OUTSIDE);

  const subscribe = <T>(event: string, kind: Unwrap, callback: Callback<T>): PendingUnsubscribe => {
    if (!host) return Promise.reject(OUTSIDE);
    return host
      .listen(event, (record: EventRecord) => callback(unwrap(kind, record.payload) as T))
      .then((id) => () => void host.unlisten(event, id).catch(() => undefined));
  };

  const noArgs = <M extends Record<string, string>>(map: M) =>
    Object.fromEntries(Object.entries(map).map(([member, cmd]) => [member, () => invoke(cmd)])) as {
      [K in keyof M]: <T = unknown>() => Promise<T>;
    };

  const nativeCommands = {
    ...noArgs(NO_ARGS),
    micTestRecord: (device: string, phase: string, seconds: number) =>
      invoke("mic_test_record", { device, phase, seconds }),
    micTestPlay: (output: string) => invoke("mic_test_play", { output }),
    micTestEcho: (input: string, output: string) => invoke("mic_test_echo", { input, output }),
    setPreviewHold: (on: boolean) => invoke("set_preview_hold", { on }),
    calibStart: (holdMic = false) => invoke("calib_start", { holdMic }),
    calibBegin: (idx: number) => invoke("calib_begin", { idx }),
    calibPlay: (idx: number) => invoke("calib_play", { idx }),
    calibDrop: (idx: number) => invoke("calib_drop", { idx }),
    calibEnd: (idx: number, forced: boolean) => invoke("calib_end", { idx, forced }),
    saveSettings: (settings: unknown) => invoke("save_settings", { settings }),
    saveSettingsPatch: (patch: unknown) => invoke("save_settings_patch", { patch }),
    startSala: (join: unknown) => invoke("start_sala", { join }),
    notifyOs: (title: string, body: string) => invoke("notify_os", { title, body }),
    setSalaVolume: (volume: number) => invoke("set_sala_volume", { volume }),
    setSalaHears: (hears: string) => invoke("set_sala_hears", { hears }),
    setSalaSpeaks: (speaks: string) => invoke("set_sala_speaks", { speaks }),
    setSalaCallVoice: (voice: string) => invoke("set_sala_call_voice", { voice }),
    setCallDuck: (key: string | null | undefined) => invoke("set_call_duck", { key }),
    setOriginalMode: (
      hearOriginal: boolean,
      originalBed: boolean,
      originalBedLevel?: number | null,
      captionLevel?: number | null,
    ) =>
      invoke("set_original_mode", {
        hearOriginal,
        originalBed,
        originalBedLevel: originalBedLevel ?? null,
        captionLevel: captionLevel ?? null,
      }),
    setAgentView: (enabled: boolean, everyS: number, callKey: string | null | undefined) =>
      invoke("set_agent_view", { enabled, everyS, callKey }),
    setMicMuted: (muted: boolean) => invoke("set_mic_muted", { muted }),
    checkDevices: (settings: unknown) => invoke("check_devices", { settings }),
    openWindow: (kind: string, params?: unknown) =>
      invoke("open_window", { kind, params: params ?? null }),
    openMeeting: (room: string, url: string) => invoke("open_meeting", { room, url }),
    setAppPhase: (phase: string) => invoke("set_app_phase", { phase }),
    probeInput: (spec: string) => invoke("probe_input", { spec }),
    setBarSize: (width: number, height: number) => invoke("set_bar_size", { width, height }),
    setBarHitRects: (rects: unknown[]) => invoke("set_bar_hit_rects", { rects }),
    setCaptionsHitRects: (rects: unknown[]) => invoke("set_captions_hit_rects", { rects }),
    setCaptionLayout: (mode: string) => invoke("set_caption_layout", { mode }),
    setRuntime: (runtime: unknown) => invoke("set_runtime", { runtime }),
    kvGet: (key: string) => invoke("kv_get", { key }),
    kvSet: (key: string, value: string) => invoke("kv_set", { key, value }),
    kvRemove: (key: string) => invoke("kv_remove", { key }),
    openUrl: (url: string) => invoke("open_url", { url }),
    notifications: (op: string, item?: unknown, id?: string | null) =>
      invoke("notifications_update", { op, item: item ?? null, id: id ?? null }),
    copyText: (text: string) => invoke("copy_text", { text }),
    openWeb: (path?: string | null) => invoke("open_web", { path: path ?? null }),
    setTrayTone: (tone: string) => invoke("set_tray_tone", { tone }),
    setTrayTexts: (texts: unknown) => invoke("set_tray_texts", { texts }),
    setTrayRoom: (name: string | null) => invoke("set_tray_room", { name }),
    // A notice to every window; native code is not involved beyond passing it on.
    toast: (text: string): Promise<void> =>
      host ? host.emit("vq://toast", text) : Promise.reject(OUTSIDE),
  };

  const vcamCommands = {
    ...noArgs(VCAM_NO_ARGS),
    setEnabled: (enabled: boolean) => invoke("vcam_set_enabled", { enabled }),
    setSource: (source: string) => invoke("vcam_set_source", { source }),
    setCamera: (id: string | null) => invoke("vcam_set_camera", { id }),
    setDelay: (ms: number) => invoke("vcam_set_delay", { ms: Math.max(0, Math.round(ms)) }),
    setOverlay: (rgba: number[] | null, width: number, height: number) =>
      invoke("vcam_set_overlay", { rgba, width, height }),
    loadBankAvatar: (
      avatarId: string,
      variation: string,
      url: string,
      bytes: number | null | undefined,
      fps?: number | null,
    ) => invoke("vcam_load_bank_avatar", { avatarId, variation, url, bytes, fps: fps ?? null }),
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
