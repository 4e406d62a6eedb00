// The user's settings as the pages see them. Native code owns the record; keys a page does
// not know pass through untouched.

export type MonitorSettings = { enabled: boolean; volume: number; ear: "left" | "right" | "both" };
export type CameraDelay = { enabled: boolean; auto: boolean; manualMs: number };
export type BarPoint = [number, number] | null;

export type AppNotification = {
  id: string;
  kind: string;
  at: number;
  read: boolean;
  params: Record<string, string>;
};

export type PageAccount = {
  name: string;
  email: string;
  plan: string;
  usedMinutes: number;
  quotaMinutes: number;
  renewsInDays: number;
};

export type PageSettings = {
  serverUrl: string;
  token: string;
  sessionId: string;
  myLang: string;
  targetLang: string;
  otherLangs?: string[];
  translateOut: boolean;
  translateIn: boolean;
  voiceId: string;
  voices: unknown[];
  micDevice: string;
  cableDevice: string;
  phonesDevice: string;
  callCapture: string;
  micAgc: boolean;
  noiseSuppression: boolean;
  echoCancel: boolean;
  micRaw: boolean;
  micGate: boolean;
  callGate: boolean;
  gateMs: number;
  monitor: MonitorSettings;
  startMinimized: boolean;
  activation: "always" | "ptt";
  pttKeys: string[];
  pttMode: "hold" | "toggle";
  pttReleaseMs: number;
  barPosition: BarPoint;
  barPoint: BarPoint;
  barExpanded: boolean;
  autostart: boolean;
  barOpacity: number;
  barAutoCollapseS: number;
  meetingReminderMin: number;
  barScale: number;
  barAnchor: "top-center" | "top-right" | "free";
  barCompact: "caption" | "buttons";
  barAccent: "green" | "blue" | "orange" | "pink" | "purple";
  aiBadge: boolean;
  voiceMode: "translated" | "original";
  captionMode: "island" | "left" | "below" | "free";
  cameraDelay: CameraDelay;
  onboardingDone: boolean;
  onboardingSkipped: boolean;
  tourState: "" | "pending" | "done";
  roomVisibility: "private" | "public";
  uiLocale: string;
  notifications: AppNotification[];
  account: PageAccount;
  hearOriginal?: boolean;
  originalBed?: boolean;
  originalBedLevel?: number;
  captionLevel?: number;
  [key: string]: unknown;
};

export type SettingsChange = Partial<PageSettings> | ((current: PageSettings) => PageSettings);

// What `useSettings` answers.
export type SettingsView = {
  settings: PageSettings;
  update: (change: SettingsChange) => void;
  loaded: boolean;
  savedAt: number;
  warnings: string[];
  recheck: () => void;
  saveNow: () => void;
};
