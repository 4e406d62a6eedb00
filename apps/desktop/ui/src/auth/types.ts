// What every page sees of the account, whichever backend serves it.
import type { GenericPick, Voice } from "../api/voice";

export type SessionUser = {
  id: string;
  email: string;
  accessToken: string;
  name: string;
  avatarUrl: string;
};

export type Profile = {
  id: string;
  displayName: string;
  email: string;
  plan: string;
  planMinutes: number;
  usedSeconds: number;
  renewsAt: string | null;
  uiLocale: string | null;
  speakLang: string | null;
  listenLang: string | null;
};

export type Pod = { id: string; address: string; active: boolean };

// The native commands the sign-in session needs; absent outside the desktop shell.
export type AuthNative = {
  kvGet(key: string): Promise<unknown>;
  kvSet(key: string, value: string): Promise<unknown>;
  kvRemove(key: string): Promise<unknown>;
  authChanged(): Promise<unknown>;
};

export interface Backend {
  readonly mode: "supabase" | "mock";
  getUser(): Promise<SessionUser | null>;
  renewSession(): Promise<SessionUser | null>;
  onChange(callback: (user: SessionUser | null) => void): () => void;
  signInWithPassword(email: string, password: string): Promise<void>;
  signInWithMagicLink(email: string, redirect: string): Promise<void>;
  verifyEmailCode(email: string, code: string): Promise<void>;
  mfaPending(): Promise<boolean>;
  verifyMfa(code: string): Promise<void>;
  signInWithGoogleUrl(redirect: string): Promise<string>;
  handleAuthCallback(link: string): Promise<boolean>;
  signOut(): Promise<void>;
  getProfile(): Promise<Profile | null>;
  listVoices(): Promise<Voice[]>;
  listGenericPicks(): Promise<GenericPick[]>;
  listPods?(): Promise<Pod[]>;
  // The own voices' operations; a backend without them offers no own voices to manage.
  setActiveVoice?(voiceId: string): Promise<void>;
  renameVoice?(voiceId: string, name: string): Promise<void>;
  deleteVoice?(voiceId: string): Promise<void>;
  voiceRecordingUrl?(voiceId: string): Promise<string | null>;
  uploadVoiceSample?(sample: Blob): Promise<string>;
}

function firstText(...values: unknown[]): string {
  for (const value of values) {
    if (typeof value === "string" && value.trim() !== "") return value.trim().slice(0, 80);
  }
  return "";
}

type AccountLike = { id: string; email?: string | null; user_metadata?: Record<string, unknown> };

export function sessionUserOf(user: AccountLike, accessToken: string): SessionUser {
  const meta = user.user_metadata ?? {};
  const avatar = [meta.avatar_url, meta.picture].find((v) => typeof v === "string" && v !== "");
  return {
    id: user.id,
    email: user.email ?? "",
    accessToken,
    name: firstText(meta.full_name, meta.name, meta.display_name),
    avatarUrl: typeof avatar === "string" && avatar.startsWith("https://") ? avatar : "",
  };
}

export function profileOf(row: Record<string, unknown> | null, id: string, email: string): Profile {
  const text = (v: unknown) => (typeof v === "string" ? v : null);
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : Number(v) || 0);
  if (!row) {
    return {
      id,
      displayName: email,
      email,
      plan: "free",
      planMinutes: 0,
      usedSeconds: 0,
      renewsAt: null,
      uiLocale: null,
      speakLang: null,
      listenLang: null,
    };
  }
  return {
    id,
    displayName: text(row.display_name) || email,
    email,
    plan: text(row.plan) || "free",
    planMinutes: num(row.plan_minutes),
    usedSeconds: num(row.used_seconds),
    renewsAt: text(row.renews_at),
    uiLocale: text(row.ui_locale),
    speakLang: text(row.speak_lang),
    listenLang: text(row.listen_lang),
  };
}

export function voiceOf(row: Record<string, unknown>): Voice | null {
  const providerId = typeof row.provider_voice_id === "string" ? row.provider_voice_id.trim() : "";
  let id = providerId;
  let kind: Voice["kind"] = row.kind === "generic" ? "generic" : "cloned";
  if (!id) {
    const provider = typeof row.provider === "string" ? row.provider : "tolvera";
    if (provider !== "tolvera" || typeof row.voice_id !== "string" || !row.voice_id) return null;
    id = row.voice_id;
    kind = "cloned";
  }
  return {
    id: String(row.id ?? ""),
    name: typeof row.name === "string" ? row.name : "",
    providerVoiceId: id,
    kind,
    createdAt: typeof row.created_at === "string" ? row.created_at : "",
    isActive: row.is_active === true,
  };
}

export function genericPickOf(row: Record<string, unknown>): GenericPick | null {
  const g = row.gender;
  const gender = g === "male" || g === "m" ? "m" : g === "female" || g === "f" ? "f" : null;
  if (!gender) return null;
  const raw = typeof row.voice_id === "string" && row.voice_id.trim() ? row.voice_id : row.provider_voice_id;
  const providerVoiceId = typeof raw === "string" ? raw.trim() : "";
  if (!providerVoiceId) return null;
  const pos = [row.rank, row.position].find((v) => v !== undefined && v !== null);
  const n = Number(pos);
  return { gender, providerVoiceId, position: Number.isFinite(n) && n !== 0 ? n : 1 };
}

// The name other people see (rooms, event pages): the profile's name, else the account's, else
// the e-mail address's local part. A profile without a name carries the address, and an
// address is not shown to strangers.
export function publicName(
  profile: { displayName: string } | null,
  user: { name: string; email: string } | null,
): string {
  const email = user?.email ?? "";
  const named = (v: string | undefined) => {
    const t = (v ?? "").trim();
    return t && !t.includes("@") ? t : "";
  };
  return named(profile?.displayName) || named(user?.name) || email.split("@")[0].trim();
}
