// The demonstration backend: the same operations over in-memory demo data, no network.
import type { AuthNative, Backend, Pod, Profile, SessionUser } from "./types";
import type { GenericPick, Voice } from "../api/voice";

export const MOCK_USER_KEY = "mock-user";
// The token native code knows to request no session ticket for.
export const MOCK_TOKEN = "fake-badge";
const PLACEHOLDER_EMAIL = "demo@example.com";

const DEMO_VOICES: Voice[] = [
  {
    id: "demo-voice-1",
    name: "Demo voice",
    providerVoiceId: "demo-own-1",
    kind: "cloned",
    createdAt: "2026-03-02T10:00:00Z",
    isActive: true,
  },
  {
    id: "demo-voice-2",
    name: "Demo voice (older)",
    providerVoiceId: "demo-own-0",
    kind: "cloned",
    createdAt: "2026-01-15T10:00:00Z",
    isActive: false,
  },
];

const EMAIL_CODE = /^\d{6,10}$/;
const MFA_CODE = /^\d{6}$/;
const allZeros = (code: string) => /^0+$/.test(code);

export type MockOptions = { native?: Pick<AuthNative, "kvGet" | "kvSet" | "kvRemove">; mfa?: boolean };

export class MockBackend implements Backend {
  readonly mode = "mock" as const;
  private user: SessionUser | null = null;
  private loaded = false;
  private pendingMfa: boolean;
  private voices: Voice[] = DEMO_VOICES.map((v) => ({ ...v }));
  private readonly listeners = new Set<(user: SessionUser | null) => void>();

  constructor(private readonly options: MockOptions = {}) {
    this.pendingMfa = options.mfa ?? false;
  }

  private async load(): Promise<void> {
    if (this.loaded) return;
    this.loaded = true;
    const stored = await this.options.native?.kvGet(MOCK_USER_KEY).catch(() => null);
    if (typeof stored !== "string") return;
    try {
      const user = JSON.parse(stored) as SessionUser;
      if (user && user.accessToken === MOCK_TOKEN) this.user = user;
    } catch {
      // An unreadable demo user is no user.
    }
  }

  private async become(user: SessionUser | null): Promise<void> {
    this.user = user;
    this.loaded = true;
    const native = this.options.native;
    if (native) {
      await (user ? native.kvSet(MOCK_USER_KEY, JSON.stringify(user)) : native.kvRemove(MOCK_USER_KEY)).catch(
        () => undefined,
      );
    }
    this.listeners.forEach((listener) => listener(user));
  }

  private signedIn(email: string): Promise<void> {
    return this.become({
      id: "demo-user",
      email: email.trim() || PLACEHOLDER_EMAIL,
      accessToken: MOCK_TOKEN,
      name: "Demo Person",
      avatarUrl: "",
    });
  }

  async getUser() {
    await this.load();
    return this.user;
  }
  renewSession() {
    return this.getUser();
  }
  onChange(callback: (user: SessionUser | null) => void) {
    this.listeners.add(callback);
    return () => void this.listeners.delete(callback);
  }
  signInWithPassword(email: string) {
    return this.signedIn(email);
  }
  async signInWithMagicLink() {}
  async verifyEmailCode(email: string, code: string) {
    if (!EMAIL_CODE.test(code) || allZeros(code)) throw new Error("Token has expired or is invalid");
    await this.signedIn(email);
  }
  async mfaPending() {
    return this.user !== null && this.pendingMfa;
  }
  async verifyMfa(code: string) {
    if (!MFA_CODE.test(code) || allZeros(code)) throw new Error("Invalid TOTP code entered");
    this.pendingMfa = false;
  }
  async signInWithGoogleUrl(redirect: string) {
    return `${redirect}?demo=google`;
  }
  async handleAuthCallback() {
    return false;
  }
  signOut() {
    return this.become(null);
  }
  async getProfile(): Promise<Profile | null> {
    const user = await this.getUser();
    if (!user) return null;
    return {
      id: user.id,
      displayName: user.name,
      email: user.email,
      plan: "pro",
      planMinutes: 600,
      usedSeconds: 0,
      renewsAt: null,
      uiLocale: null,
      speakLang: null,
      listenLang: null,
    };
  }
  async listVoices() {
    return (await this.getUser()) ? this.voices.map((v) => ({ ...v })) : [];
  }
  async setActiveVoice(voiceId: string) {
    this.voices = this.voices.map((v) => ({ ...v, isActive: v.id === voiceId }));
  }
  async renameVoice(voiceId: string, name: string) {
    this.voices = this.voices.map((v) => (v.id === voiceId ? { ...v, name: name.trim().slice(0, 60) } : v));
  }
  async deleteVoice(voiceId: string) {
    this.voices = this.voices.filter((v) => v.id !== voiceId);
  }
  async voiceRecordingUrl(): Promise<string | null> {
    return null;
  }
  async listGenericPicks(): Promise<GenericPick[]> {
    return [];
  }
  async listPods(): Promise<Pod[]> {
    return [{ id: "local", address: "ws://127.0.0.1:8010", active: true }];
  }
}
