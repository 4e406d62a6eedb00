// The hosted backend through its own client library; the session lives in the native vault.
import { createClient, type Session, type SupabaseClient } from "@supabase/supabase-js";
import { authCallbackParse } from "./callback";
import { nowSeconds, pastCap, SESSION_START_KEY, tokenSignInTime } from "./session";
import {
  genericPickOf,
  profileOf,
  sessionUserOf,
  voiceOf,
  type AuthNative,
  type Backend,
  type Profile,
  type SessionUser,
} from "./types";
import { authStorage, type AuthStorage } from "./vault";
import { sampleExtension, type GenericPick, type Voice } from "../api/voice";

const TABLE_LIMIT_MS = 10_000;
const RECORDINGS_BUCKET = "vq-voice-recordings";
const SIGNED_URL_SECONDS = 600;
// Refresh failures that mean the server no longer knows the session.
const ENDED_CODES = new Set(["refresh_token_not_found", "session_not_found", "session_expired"]);

export type HostedOptions = {
  native: AuthNative;
  log?: (line: string) => void;
  now?: () => number;
};

type Failure = { message: string } | null;
function check(error: Failure): void {
  if (error) throw new Error(error.message);
}

export class HostedBackend implements Backend {
  readonly mode = "supabase" as const;
  readonly client: SupabaseClient;
  private readonly storage: AuthStorage;
  private readonly native: AuthNative;
  private readonly log: (line: string) => void;
  private readonly now: () => number;

  constructor(address: string, anonKey: string, options: HostedOptions) {
    this.native = options.native;
    this.storage = authStorage(options.native);
    this.log = options.log ?? ((line) => console.warn(line));
    this.now = options.now ?? nowSeconds;
    this.client = createClient(address, anonKey, {
      auth: {
        storage: this.storage,
        flowType: "pkce",
        persistSession: true,
        autoRefreshToken: true,
        // Sign-in links arrive as deep links, never in the page's own address.
        detectSessionInUrl: false,
      },
    });
  }

  private async endLocally(line: string): Promise<void> {
    this.log(line);
    await this.client.auth.signOut({ scope: "local" }).catch(() => undefined);
    await this.storage.removeItem(SESSION_START_KEY).catch(() => undefined);
    await this.native.authChanged().catch(() => undefined);
  }

  // Whether the session is older than the cap; a capped session is ended here.
  async sessionCapped(session: Session | null): Promise<boolean> {
    if (!session) return false;
    const now = this.now();
    let start = tokenSignInTime(session.access_token);
    if (start === null) {
      const stored = Number(await this.storage.getItem(SESSION_START_KEY));
      if (!(stored > 0)) {
        await this.storage.setItem(SESSION_START_KEY, String(now)).catch(() => undefined);
        return false;
      }
      start = stored;
    }
    if (!pastCap(start, now)) return false;
    await this.endLocally("[auth] sessão passou de 60 dias: login novo pelo navegador");
    return true;
  }

  private userOf(session: Session): SessionUser {
    return sessionUserOf(session.user, session.access_token);
  }

  async getUser(): Promise<SessionUser | null> {
    const { data } = await this.client.auth.getSession();
    const session = data.session;
    if (!session || (await this.sessionCapped(session))) return null;
    return this.userOf(session);
  }

  async renewSession(): Promise<SessionUser | null> {
    const { data, error } = await this.client.auth.refreshSession();
    if (error) {
      const code = (error as { code?: string }).code ?? "";
      if (ENDED_CODES.has(code) || error.name === "AuthSessionMissingError") {
        await this.endLocally("[auth] sessão encerrada no servidor: login novo");
      }
      return null;
    }
    const session = data.session;
    if (!session || (await this.sessionCapped(session))) return null;
    return this.userOf(session);
  }

  onChange(callback: (user: SessionUser | null) => void): () => void {
    const { data } = this.client.auth.onAuthStateChange((_event, session) => {
      callback(session ? this.userOf(session) : null);
    });
    return () => data.subscription.unsubscribe();
  }

  async markSignedIn(): Promise<void> {
    await this.storage.setItem(SESSION_START_KEY, String(this.now())).catch(() => undefined);
  }

  async signInWithPassword(email: string, password: string): Promise<void> {
    check((await this.client.auth.signInWithPassword({ email, password })).error);
    await this.markSignedIn();
  }

  async signInWithMagicLink(email: string, redirect: string): Promise<void> {
    const { error } = await this.client.auth.signInWithOtp({
      email,
      options: { emailRedirectTo: redirect, shouldCreateUser: true },
    });
    check(error);
  }

  async verifyEmailCode(email: string, code: string): Promise<void> {
    check((await this.client.auth.verifyOtp({ email, token: code, type: "email" })).error);
    await this.markSignedIn();
  }

  async mfaPending(): Promise<boolean> {
    const { data, error } = await this.client.auth.mfa.getAuthenticatorAssuranceLevel();
    if (error || !data) return false;
    return data.currentLevel === "aal1" && data.nextLevel === "aal2";
  }

  async verifyMfa(code: string): Promise<void> {
    const listed = await this.client.auth.mfa.listFactors();
    check(listed.error);
    const factor = listed.data?.totp.find((f) => f.status === "verified");
    if (!factor) throw new Error("no authenticator app");
    const challenge = await this.client.auth.mfa.challenge({ factorId: factor.id });
    check(challenge.error);
    const verified = await this.client.auth.mfa.verify({
      factorId: factor.id,
      challengeId: challenge.data!.id,
      code,
    });
    check(verified.error);
  }

  async signInWithGoogleUrl(redirect: string): Promise<string> {
    const { data, error } = await this.client.auth.signInWithOAuth({
      provider: "google",
      options: { redirectTo: redirect, skipBrowserRedirect: true },
    });
    check(error);
    if (!data?.url) throw new Error("no url");
    return data.url;
  }

  async handleAuthCallback(link: string): Promise<boolean> {
    const parsed = authCallbackParse(link);
    if (!parsed) return false;
    if (parsed.kind === "error") throw new Error(parsed.message);
    if (parsed.kind === "missing") throw new Error("missing code");
    if (parsed.kind === "code") {
      const options = parsed.flowId ? { flowId: parsed.flowId } : undefined;
      check((await this.client.auth.exchangeCodeForSession(parsed.code, options)).error);
    } else {
      const tokens = { access_token: parsed.accessToken, refresh_token: parsed.refreshToken };
      check((await this.client.auth.setSession(tokens)).error);
    }
    await this.markSignedIn();
    return true;
  }

  async signOut(): Promise<void> {
    await this.client.auth.signOut({ scope: "local" });
    await this.storage.removeItem(SESSION_START_KEY).catch(() => undefined);
  }

  private async uid(): Promise<{ id: string; email: string }> {
    const user = await this.getUser();
    if (!user) throw new Error("not signed in");
    return { id: user.id, email: user.email };
  }

  async getProfile(): Promise<Profile | null> {
    const user = await this.getUser();
    if (!user) return null;
    const { data, error } = await this.client.from("vq_profiles").select("*").eq("id", user.id).maybeSingle();
    check(error);
    return profileOf(data as Record<string, unknown> | null, user.id, user.email);
  }

  async listVoices(): Promise<Voice[]> {
    const { id } = await this.uid();
    const { data, error } = await this.client
      .from("vq_voices")
      .select("*")
      .eq("user_id", id)
      .order("created_at", { ascending: false });
    check(error);
    return ((data ?? []) as Record<string, unknown>[]).map(voiceOf).filter((v): v is Voice => !!v);
  }

  async islandTourSeen(): Promise<boolean | null> {
    try {
      const { id } = await this.uid();
      const { data, error } = await this.client
        .from("vq_profiles")
        .select("island_tour_seen")
        .eq("id", id)
        .abortSignal(AbortSignal.timeout(TABLE_LIMIT_MS))
        .maybeSingle();
      const seen = (data as { island_tour_seen?: unknown } | null)?.island_tour_seen;
      return error || typeof seen !== "boolean" ? null : seen;
    } catch {
      return null;
    }
  }

  async markIslandTourSeen(): Promise<boolean> {
    try {
      const { id } = await this.uid();
      const { data, error } = await this.client
        .from("vq_profiles")
        .update({ island_tour_seen: true })
        .eq("id", id)
        .select("id")
        .abortSignal(AbortSignal.timeout(TABLE_LIMIT_MS));
      return !error && Array.isArray(data) && data.length > 0;
    } catch {
      return false;
    }
  }

  async setActiveVoice(voiceId: string): Promise<void> {
    const { id } = await this.uid();
    const voices = this.client.from("vq_voices");
    check((await voices.update({ is_active: false }).eq("user_id", id).neq("id", voiceId)).error);
    check((await voices.update({ is_active: true }).eq("user_id", id).eq("id", voiceId)).error);
  }

  async renameVoice(voiceId: string, name: string): Promise<void> {
    const { id } = await this.uid();
    const renamed = { name: name.trim().slice(0, 60) };
    check((await this.client.from("vq_voices").update(renamed).eq("user_id", id).eq("id", voiceId)).error);
  }

  async deleteVoice(voiceId: string): Promise<void> {
    const { id } = await this.uid();
    check((await this.client.from("vq_voices").delete().eq("user_id", id).eq("id", voiceId)).error);
  }

  // A short-lived address of the recording a voice was made from; none on any failure.
  async voiceRecordingUrl(voiceId: string): Promise<string | null> {
    try {
      const { id } = await this.uid();
      const voice = await this.client
        .from("vq_voices")
        .select("recording_id")
        .eq("user_id", id)
        .eq("id", voiceId)
        .maybeSingle();
      const recordingId = (voice.data as { recording_id?: unknown } | null)?.recording_id;
      if (voice.error || !recordingId) return null;
      const recording = await this.client
        .from("vq_recordings")
        .select("storage_path")
        .eq("id", recordingId)
        .maybeSingle();
      const path = (recording.data as { storage_path?: unknown } | null)?.storage_path;
      if (recording.error || typeof path !== "string" || !path) return null;
      const signed = await this.client.storage.from(RECORDINGS_BUCKET).createSignedUrl(path, SIGNED_URL_SECONDS);
      return signed.error ? null : signed.data.signedUrl;
    } catch {
      return null;
    }
  }

  // Stores a voice sample under a fresh name of the user's own folder; answers its path.
  async uploadVoiceSample(sample: Blob): Promise<string> {
    const { id } = await this.uid();
    const type = sample.type || "audio/webm";
    const path = `${id}/${crypto.randomUUID()}.${sampleExtension(sample.type)}`;
    // A blob is sent as a form part typed by the blob itself, so it carries the type chosen here.
    const typed = sample.type === type ? sample : new Blob([sample], { type });
    const { error } = await this.client.storage
      .from(RECORDINGS_BUCKET)
      .upload(path, typed, { contentType: type, upsert: false });
    check(error);
    return path;
  }

  watchPhoneCall(callId: string, callback: (row: Record<string, unknown>) => void): () => void {
    return this.watch(`vq-phone-call:${callId}`, "UPDATE", "vq_phone_calls", `id=eq.${callId}`, callback);
  }

  watchPhoneOffers(userId: string, callback: (row: Record<string, unknown>) => void): () => void {
    return this.watch(`vq-phone-offers:${userId}`, "*", "vq_phone_call_offers", `user_id=eq.${userId}`, callback);
  }

  // Row changes of one table, as long as the returned cancel is not called. The realtime
  // connection gets the current session first, so it sees what the user may see.
  private watch(
    name: string,
    event: "UPDATE" | "*",
    table: string,
    filter: string,
    callback: (row: Record<string, unknown>) => void,
  ): () => void {
    let cancelled = false;
    let channel: ReturnType<SupabaseClient["channel"]> | null = null;
    void (async () => {
      const { data } = await this.client.auth.getSession();
      await this.client.realtime.setAuth(data.session?.access_token ?? null);
      if (cancelled) return;
      channel = this.client
        .channel(name)
        .on(
          "postgres_changes" as never,
          { event, schema: "public", table, filter },
          (change: { new?: Record<string, unknown> }) => callback(change.new ?? {}),
        )
        .subscribe();
    })().catch(() => undefined);
    return () => {
      cancelled = true;
      if (channel) void this.client.removeChannel(channel);
    };
  }

  async listGenericPicks(): Promise<GenericPick[]> {
    const { id } = await this.uid();
    const { data, error } = await this.client
      .from("vq_generic_voice_picks")
      .select("gender, voice_id, rank")
      .eq("user_id", id)
      .order("rank", { ascending: true });
    check(error);
    return ((data ?? []) as Record<string, unknown>[]).map(genericPickOf).filter((p): p is GenericPick => !!p);
  }
}
