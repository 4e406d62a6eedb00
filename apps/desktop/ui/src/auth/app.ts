// The application context every page shares: app facts, the session, the account's data and
// voice choice, pushed to native code with set_runtime. Kept free of React so it can be driven
// directly; useApp is its React face.
import { webClient, type CloneSample, type VoiceSample } from "../api/web";
import type { PreparedRecording } from "../api/records";
import { authRedirectUrl, GOOGLE_REUSE_MS, googleStartUrl } from "./google";
import { backendMode } from "./mode";
import type { AuthNative, Backend, Pod, Profile, SessionUser } from "./types";
import {
  effectiveVoiceChoice,
  readVoiceChoice,
  VOICE_CHOICE_KEY,
  voiceIdForChoice,
  type GenericPick,
  type Voice,
  type VoiceChoice,
} from "../api/voice";

export type AppInfo = {
  supabaseUrl?: string;
  supabaseAnonKey?: string;
  productionConfigMissing?: boolean;
  releaseBuild?: boolean;
  webUrl?: string;
  serverUrlOverride?: string;
  forcePhase?: string | null;
};

export type VoiceLimit = { canRecord: boolean; limit: number | null };

export type AppNative = AuthNative & {
  appInfo(): Promise<unknown>;
  setRuntime(runtime: unknown): Promise<unknown>;
  takeDeepLinks(): Promise<unknown>;
  openUrl(url: string): Promise<unknown>;
};

type Unsub = () => void;
export type AppEvents = {
  onAuth(callback: () => void): Promise<Unsub>;
  onDeepLink(callback: () => void): Promise<Unsub>;
  onSignOut(callback: () => void): Promise<Unsub>;
};

export type AppDeps = {
  // Both absent outside the desktop shell.
  native?: AppNative;
  events?: AppEvents;
  backendFor: (info: AppInfo) => Backend;
  storage?: Pick<Storage, "getItem" | "setItem">;
  openInBrowser?: (url: string) => void;
  now?: () => number;
};

export type AppState = {
  ready: boolean;
  mode: "supabase" | "mock";
  configMissing: boolean;
  info: AppInfo;
  user: SessionUser | null;
  profile: Profile | null;
  voices: Voice[];
  generic: GenericPick[];
  pods: Pod[];
  voiceChoice: VoiceChoice | null;
  lastVoice: VoiceChoice | null;
  backend: Backend | null;
  busy: boolean;
  error: string | null;
  authError: string | null;
  mfaPending: boolean;
};

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class AppSession {
  private state: AppState;
  private readonly listeners = new Set<() => void>();
  private readonly unsubs: Unsub[] = [];
  private readonly seenLinks = new Set<string>();
  private backend: Backend | null = null;
  private google: { url: string; at: number } | null = null;
  private lastRuntime = "";
  // Bumped by start and close: work of an earlier start that is still in flight stops there.
  private generation = 0;

  constructor(
    private readonly deps: AppDeps,
    private readonly authOwner = false,
  ) {
    this.state = {
      ready: false,
      mode: "mock",
      configMissing: false,
      info: {},
      user: null,
      profile: null,
      voices: [],
      generic: [],
      pods: [],
      voiceChoice: readVoiceChoice(deps.storage?.getItem(VOICE_CHOICE_KEY)),
      lastVoice: null,
      backend: null,
      busy: false,
      error: null,
      authError: null,
      mfaPending: false,
    };
  }

  get = () => this.state;
  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  private set(patch: Partial<AppState>) {
    this.state = { ...this.state, ...patch };
    this.listeners.forEach((l) => l());
    void this.pushRuntime();
  }

  get webUrl(): string {
    return this.state.info.webUrl ?? "";
  }

  async start(): Promise<void> {
    const { native, events } = this.deps;
    const generation = ++this.generation;
    try {
      const info = native ? ((await native.appInfo()) as AppInfo) : {};
      if (generation !== this.generation) return;
      this.state.info = info ?? {};
      if (native) {
        const mode = backendMode(info.supabaseUrl ?? "", info.supabaseAnonKey ?? "", info.releaseBuild === true);
        if (info.productionConfigMissing || mode === "unconfigured") {
          this.set({ configMissing: true, ready: true });
          return;
        }
      }
      this.backend = this.deps.backendFor(this.state.info);
      this.state.mode = this.backend.mode;
      await this.readSession();
      if (generation !== this.generation) return;
      this.unsubs.push(this.backend.onChange(() => void this.readSession()));
      if (events) {
        this.keep(
          generation,
          events.onAuth(() => void this.readSession()),
        );
        if (this.authOwner) {
          this.keep(
            generation,
            events.onDeepLink(() => void this.drainLinks()),
          );
          this.keep(
            generation,
            events.onSignOut(() => void this.trayQuit()),
          );
        }
      }
      if (this.authOwner) await this.drainLinks();
    } catch (e) {
      this.set({ error: message(e), ready: true });
    }
  }

  private keep(generation: number, pending: Promise<Unsub>) {
    pending.then((u) => (generation !== this.generation ? u() : this.unsubs.push(u))).catch(() => undefined);
  }

  close() {
    this.generation++;
    this.unsubs.splice(0).forEach((u) => u());
  }

  // Re-reads the session, its second-factor state and the account's data.
  async readSession(): Promise<void> {
    const backend = this.backend;
    if (!backend) return;
    const user = await backend.getUser();
    const mfaPending = user ? await backend.mfaPending().catch(() => false) : false;
    this.set({ user, mfaPending, backend });
    await this.loadData(user);
    this.set({ ready: true });
    void this.readLastVoice();
  }

  // The web application's client for the signed-in user, or none without a user or address.
  web() {
    if (!this.webUrl || !this.state.user) return null;
    return webClient(this.webUrl, async () => this.state.user?.accessToken ?? null);
  }

  // The voice last chosen on any machine becomes this one's choice.
  private async readLastVoice(): Promise<void> {
    const last = await this.web()
      ?.getLastVoice()
      .catch(() => null);
    if (!last) return;
    this.deps.storage?.setItem(VOICE_CHOICE_KEY, last);
    this.set({ lastVoice: last, voiceChoice: last });
  }

  // Another window changed the choice.
  followVoiceChoice(value: string | null) {
    this.set({ voiceChoice: readVoiceChoice(value) });
  }

  private async loadData(user: SessionUser | null): Promise<void> {
    const backend = this.backend;
    if (!backend || !user) {
      this.set({ profile: null, voices: [], generic: [], pods: [] });
      return;
    }
    try {
      const [profile, voices, generic, pods] = await Promise.all([
        backend.getProfile(),
        backend.listVoices(),
        backend.listGenericPicks().catch(() => []),
        backend.listPods ? backend.listPods().catch(() => []) : Promise.resolve([]),
      ]);
      this.set({ profile, voices, generic, pods, error: null });
    } catch (e) {
      this.set({ error: message(e) });
    }
  }

  private async drainLinks(): Promise<void> {
    const links = await this.deps.native?.takeDeepLinks().catch(() => null);
    if (!Array.isArray(links)) return;
    for (const link of links) {
      if (typeof link !== "string" || !link.startsWith("tolvera://") || this.seenLinks.has(link)) continue;
      this.seenLinks.add(link);
      try {
        if (await this.backend?.handleAuthCallback(link)) {
          this.set({ authError: null });
          await this.readSession();
          await this.deps.native?.authChanged().catch(() => undefined);
        }
      } catch (e) {
        this.set({ authError: message(e) });
      }
    }
  }

  private async trayQuit(): Promise<void> {
    await this.backend?.signOut().catch(() => undefined);
    await this.deps.native?.authChanged().catch(() => undefined);
  }

  pod(): Pod | null {
    return this.state.pods.find((p) => p.active && p.address.trim() !== "") ?? null;
  }

  voiceId(): string {
    const choice = effectiveVoiceChoice(this.state.voiceChoice, this.state.voices);
    return voiceIdForChoice(choice, this.state.voices, this.state.generic);
  }

  // Every window pushes the account to native code; the last one wins. Sent only on change.
  private async pushRuntime(): Promise<void> {
    const native = this.deps.native;
    if (!native || !this.state.ready || this.state.configMissing) return;
    const user = this.state.user;
    const runtime = {
      serverUrl: this.state.info.serverUrlOverride || this.pod()?.address || "",
      token: user?.accessToken ?? "",
      voiceId: this.voiceId(),
      signedIn: user !== null,
      userEmail: user?.email ?? "",
    };
    const key = JSON.stringify(runtime);
    if (key === this.lastRuntime) return;
    this.lastRuntime = key;
    await native.setRuntime(runtime).catch(() => undefined);
  }

  private async busy<T>(work: () => Promise<T>): Promise<T> {
    this.set({ busy: true, error: null });
    try {
      return await work();
    } catch (e) {
      this.set({ error: message(e) });
      throw e;
    } finally {
      this.set({ busy: false });
    }
  }

  private need(): Backend {
    if (!this.backend) throw new Error("not configured");
    return this.backend;
  }

  private async afterVerify(): Promise<void> {
    const user = await this.need().getUser();
    this.set({ user });
    await this.loadData(user);
    await this.deps.native?.authChanged().catch(() => undefined);
  }

  signInWithPassword = (email: string, password: string) =>
    this.busy(async () => {
      await this.need().signInWithPassword(email, password);
      await this.readSession();
    });

  signInWithMagicLink = (email: string) =>
    this.busy(async () => {
      this.set({ authError: null });
      await this.need().signInWithMagicLink(email, authRedirectUrl(this.webUrl));
    });

  verifyEmailCode = async (email: string, code: string) => {
    await this.need().verifyEmailCode(email, code);
    this.set({
      mfaPending: await this.need()
        .mfaPending()
        .catch(() => false),
    });
    await this.afterVerify();
  };

  verifyMfa = async (code: string) => {
    await this.need().verifyMfa(code);
    this.set({ mfaPending: false });
    await this.afterVerify();
  };

  private open(url: string): Promise<void> {
    const native = this.deps.native;
    if (native) return native.openUrl(url).then(() => undefined);
    this.deps.openInBrowser?.(url);
    return Promise.resolve();
  }

  signInWithGoogle = () =>
    this.busy(async () => {
      this.set({ authError: null });
      const oauth = await this.need().signInWithGoogleUrl(authRedirectUrl(this.webUrl));
      const url = googleStartUrl(this.webUrl, oauth);
      this.google = { url, at: (this.deps.now ?? Date.now)() };
      await this.open(url);
    });

  reopenGoogle = async () => {
    const google = this.google;
    if (google && (this.deps.now ?? Date.now)() - google.at < GOOGLE_REUSE_MS) {
      return this.busy(() => this.open(google.url));
    }
    return this.signInWithGoogle();
  };

  signOut = () =>
    this.busy(async () => {
      await this.need().signOut();
      this.set({ user: null, mfaPending: false });
      await this.loadData(null);
      await this.deps.native?.authChanged().catch(() => undefined);
    });

  renewSession = async (): Promise<boolean> => {
    const user = await this.backend?.renewSession().catch(() => null);
    if (!user) return false;
    this.set({ user });
    await this.deps.native?.authChanged().catch(() => undefined);
    return true;
  };

  clearAuthError = () => this.set({ authError: null });
  refresh = () => this.loadData(this.state.user);

  // Own-voice changes re-read the list, so every view shows what the account now holds.
  private async changeVoices(work: (backend: Backend) => Promise<void> | undefined): Promise<void> {
    const backend = this.need();
    await work(backend);
    const voices = await backend.listVoices();
    this.set({ voices });
  }

  setActiveVoice = (id: string) => this.changeVoices((b) => b.setActiveVoice?.(id));
  renameVoice = (id: string, name: string) => this.changeVoices((b) => b.renameVoice?.(id, name));
  deleteVoice = (id: string) => this.changeVoices((b) => b.deleteVoice?.(id));

  voiceRecordingUrl = async (id: string): Promise<string | null> =>
    (await this.backend?.voiceRecordingUrl?.(id).catch(() => null)) ?? null;

  voiceLimit = async (): Promise<VoiceLimit | null> => {
    const body = await this.web()?.voiceLimit();
    if (!body) return null;
    const limit = typeof body.limit === "number" && Number.isFinite(body.limit) ? body.limit : null;
    return { canRecord: body.canRecord !== false, limit };
  };

  prepareVoice = async (sample: VoiceSample): Promise<PreparedRecording | null> =>
    (await this.web()?.prepareVoice(sample)) ?? null;

  discardRecording = async (id: string): Promise<void> => {
    await this.web()?.discardRecording(id);
  };

  // Makes the recording a voice; the stage reports tell the recorder what runs now.
  cloneVoice = async (sample: CloneSample, progress: (stage: "upload" | "clone") => void): Promise<Voice> => {
    const web = this.web();
    if (!web) throw new Error("not signed in");
    const backend = this.need();
    const store = (file: Blob) => {
      if (!backend.uploadVoiceSample) throw new Error("voice upload unavailable");
      return backend.uploadVoiceSample(file);
    };
    const voice = await web.cloneVoice(sample, store, progress);
    const voices = await backend.listVoices().catch(() => null);
    this.set({ voices: voices ?? [voice, ...this.state.voices] });
    return voice;
  };

  setVoiceChoice = (choice: VoiceChoice) => {
    this.deps.storage?.setItem(VOICE_CHOICE_KEY, choice);
    this.set({ voiceChoice: choice });
    void this.web()
      ?.setLastVoice(choice)
      .catch(() => undefined);
  };
}
