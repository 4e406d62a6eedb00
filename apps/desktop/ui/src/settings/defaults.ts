import type { PageSettings } from "./types";

// The native record's server address template; native code puts the pod in.
export const SERVER_URL_TEMPLATE = "wss://<pod>-8010.proxy.example.net";

// What a page shows before the first answer inside the shell, and the base of the preview.
export function pageSettingsDefaults(): PageSettings {
  return {
    serverUrl: SERVER_URL_TEMPLATE,
    token: "",
    sessionId: "desktop",
    myLang: "",
    translateOut: true,
    translateIn: true,
    voiceId: "",
    voices: [],
    micDevice: "",
    cableDevice: "CABLE Input",
    phonesDevice: "",
    callCapture: "",
    micAgc: true,
    noiseSuppression: true,
    echoCancel: true,
    micRaw: false,
    micGate: false,
    callGate: true,
    gateMs: 300,
    monitor: { enabled: false, volume: 0.6, ear: "both" },
    startMinimized: false,
    activation: "always",
    pttKeys: ["Ctrl", "Alt"],
    pttMode: "hold",
    pttReleaseMs: 800,
    barPosition: null,
    barPoint: null,
    barExpanded: false,
    autostart: false,
    barOpacity: 85,
    barAutoCollapseS: 5,
    meetingReminderMin: 5,
    barScale: 1,
    barAnchor: "top-center",
    barCompact: "caption",
    barAccent: "green",
    aiBadge: true,
    voiceMode: "translated",
    captionMode: "island",
    cameraDelay: { enabled: true, auto: true, manualMs: 1500 },
    onboardingDone: false,
    onboardingSkipped: false,
    tourState: "",
    targetLang: "en",
    roomVisibility: "private",
    uiLocale: "",
    notifications: [],
    account: { name: "", email: "", plan: "starter", usedMinutes: 0, quotaMinutes: 600, renewsInDays: 30 },
  };
}

// The browser preview's record, shaped by the page address's query.
export function previewSettings(query: URLSearchParams): PageSettings {
  const s = pageSettingsDefaults();
  s.uiLocale = query.get("ui") ?? "";
  s.myLang = query.get("mine") ?? "";
  if (query.get("aibadge") === "0") s.aiBadge = false;
  s.voiceMode = query.get("voicemode") === "original" ? "original" : "translated";
  const opacity = Number(query.get("opacity"));
  s.barOpacity = Number.isFinite(opacity) && opacity !== 0 ? opacity : 85;
  const captions = query.get("captions");
  s.captionMode =
    captions === "rooms"
      ? "below"
      : captions === "left" || captions === "below" || captions === "free"
        ? captions
        : "island";
  const tour = query.get("tourstate");
  s.tourState = tour === "pending" || tour === "done" ? tour : "";
  return s;
}
