import { readVoiceChoice, sampleExtension, type Voice, type VoiceChoice } from "./voice";
import {
  browserRoomOf,
  catalogVoicesOf,
  eventsOf,
  faceLoopOf,
  liveRoomsOf,
  meetingsOf,
  orgContextOf,
  preparedRecordingOf,
  planCatalogOf,
  roomMembersOf,
  roomReplyOf,
  speakerFilterOf,
  type BrowserRoom,
  type FaceLoopAnswer,
  type PreparedRecording,
  type SpeakerFilter,
} from "./records";

// The product's web application: JSON requests under its base address, carrying the signed-in
// user's access token as bearer.

export const PUBLIC_WEB_URL = "https://app.tolvera.com";

export function webApiUrl(base: string, path: string): string {
  if (!base) throw new Error("TOLVERA_WEB_URL not set");
  return `${base.replace(/\/+$/, "")}/${path.replace(/^\/+/, "")}`;
}

export type RequestOptions = {
  method?: string;
  json?: unknown;
  // A multipart form body; its boundary is set by the request itself.
  form?: FormData;
  bearer?: string | null;
  timeoutMs?: number;
  query?: Record<string, string>;
};

export async function webRequest(base: string, path: string, options: RequestOptions = {}): Promise<Response> {
  const url = new URL(webApiUrl(base, path));
  for (const [name, value] of Object.entries(options.query ?? {})) url.searchParams.set(name, value);
  const headers: Record<string, string> = {};
  if (options.bearer) headers.Authorization = `Bearer ${options.bearer}`;
  if (options.json !== undefined) headers["Content-Type"] = "application/json";
  return fetch(url, {
    method: options.method ?? "GET",
    headers,
    body: options.form ?? (options.json === undefined ? undefined : JSON.stringify(options.json)),
    signal: options.timeoutMs ? AbortSignal.timeout(options.timeoutMs) : undefined,
  });
}

async function bodyOf(response: Response): Promise<Record<string, unknown>> {
  try {
    const body = (await response.json()) as unknown;
    return body && typeof body === "object" ? (body as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export async function readJsonAnswer(response: Response): Promise<Record<string, unknown>> {
  const body = await bodyOf(response);
  if (response.status < 200 || response.status > 299) {
    throw new Error(typeof body.error === "string" && body.error ? body.error : `HTTP ${response.status}`);
  }
  return body;
}

// Numbers arrive as numbers or numeric text.
function numberOf(value: unknown): number | null {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() ? Number(value) : NaN;
  return Number.isFinite(n) ? n : null;
}
const atLeastZero = (value: unknown) => Math.max(0, numberOf(value) ?? 0);
const clamp04 = (value: unknown) => Math.min(4, Math.max(0, numberOf(value) ?? 0));

export type CameraStanding = {
  allowed: boolean;
  reason: "paid_only" | "no_minutes" | "signed_out" | null;
  videoFactor: number;
  factor: number;
};

export function cameraStandingOf(body: Record<string, unknown>): CameraStanding {
  const allowed = body.allowed !== false;
  const reason = body.reason;
  return {
    allowed,
    reason: allowed
      ? null
      : reason === "no_minutes" || reason === "signed_out" || reason === "paid_only"
        ? reason
        : "paid_only",
    videoFactor: clamp04(body.video_factor),
    factor: clamp04(body.factor),
  };
}

export type Minutes = {
  totalSecondsLeft: number;
  planSecondsLeft: number;
  packSecondsLeft: number;
  periodEnd: string | null;
  plan: { id: string; name: string } | null;
  low: boolean;
  inFactor: number;
  videoFactor: number;
  camera?: CameraStanding;
  neverHadMinutes: boolean;
};

const LOW_SECONDS = 900;

export function minutesOf(body: Record<string, unknown>): Minutes {
  const plan = atLeastZero(body.plan_seconds_left);
  const pack = atLeastZero(body.pack_seconds_left);
  const total = Math.max(0, numberOf(body.total_seconds_left) ?? plan + pack);
  const planInfo = body.plan as { id?: unknown; name?: unknown } | null | undefined;
  const minutes: Minutes = {
    totalSecondsLeft: total,
    planSecondsLeft: plan,
    packSecondsLeft: pack,
    periodEnd: typeof body.period_end === "string" ? body.period_end : null,
    plan:
      planInfo && typeof planInfo === "object" && planInfo.id !== undefined && planInfo.id !== null
        ? { id: String(planInfo.id), name: typeof planInfo.name === "string" ? planInfo.name : String(planInfo.id) }
        : null,
    low: typeof body.low === "boolean" ? body.low : total < LOW_SECONDS,
    inFactor: numberOf(body.in_direction_factor) ?? 0.5,
    videoFactor: clamp04(body.video_factor),
    neverHadMinutes: body.ever_had_minutes === false,
  };
  if (body.camera && typeof body.camera === "object") {
    minutes.camera = cameraStandingOf(body.camera as Record<string, unknown>);
  }
  return minutes;
}

export type CameraReport =
  | { kind: "retry" }
  | { kind: "blocked"; standing: CameraStanding }
  | { kind: "ok"; standing: CameraStanding; debitedS: number; secondsLeft: number | null };

const SIGNED_OUT: CameraReport = {
  kind: "blocked",
  standing: { allowed: false, reason: "signed_out", videoFactor: 0, factor: 0 },
};

// What a group of calls needs: the base address, the current token, and the token or a failure.
type Caller = { base: string; token: () => Promise<string | null>; bearer: () => Promise<string> };

// Minutes, the camera's usage and billing.
function minutesCalls(c: Caller) {
  return {
    async getMinutes(): Promise<Minutes> {
      const response = await webRequest(c.base, "api/translate/minutes", {
        bearer: await c.bearer(),
        timeoutMs: 10_000,
      });
      return minutesOf(await readJsonAnswer(response));
    },

    // Meant for a background loop: never fails, answers what to do next.
    async reportCamera(usage: { id: string; totalS: number; version?: string }): Promise<CameraReport> {
      const value = await c.token().catch(() => null);
      if (!value) return SIGNED_OUT;
      let response: Response;
      try {
        const json: Record<string, unknown> = { id: usage.id, total_s: usage.totalS };
        if (usage.version) json.version = usage.version;
        response = await webRequest(c.base, "api/translate/camera", {
          method: "POST",
          json,
          bearer: value,
          timeoutMs: 10_000,
        });
      } catch {
        return { kind: "retry" };
      }
      const body = await bodyOf(response);
      if (response.status === 401) return SIGNED_OUT;
      if (response.status === 402) return { kind: "blocked", standing: cameraStandingOf({ ...body, allowed: false }) };
      if (response.ok && body.allowed !== false) {
        const left = numberOf(body.total_seconds_left);
        return {
          kind: "ok",
          standing: cameraStandingOf(body),
          debitedS: atLeastZero(body.debited_seconds),
          secondsLeft: left === null ? null : Math.max(0, left),
        };
      }
      return { kind: "retry" };
    },

    async listPlans() {
      const response = await webRequest(c.base, "api/translate/plans", { bearer: await c.bearer() });
      return planCatalogOf(await readJsonAnswer(response));
    },

    async checkoutUrl(
      item: { kind: "plan"; planId: string; interval: "month" | "year" } | { kind: "pack"; packId: string },
    ) {
      const json =
        item.kind === "plan"
          ? { kind: "plan", plan_id: item.planId, interval: item.interval }
          : { kind: "pack", pack_id: item.packId };
      const response = await webRequest(c.base, "api/translate/billing/checkout", {
        method: "POST",
        json,
        bearer: await c.bearer(),
      });
      const url = (await readJsonAnswer(response)).url;
      if (typeof url !== "string" || !url) throw new Error("checkout returned no url");
      return url;
    },

    async portalUrl() {
      const response = await webRequest(c.base, "api/translate/billing/portal", {
        method: "POST",
        bearer: await c.bearer(),
      });
      const url = (await readJsonAnswer(response)).url;
      if (typeof url !== "string" || !url) throw new Error("portal returned no url");
      return url;
    },
  };
}

// The account: its voice choice, organisation, presence, legal status and hand-offs to the web.
function accountCalls(c: Caller) {
  return {
    async getLastVoice(): Promise<VoiceChoice | null> {
      const response = await webRequest(c.base, "api/translate/voices/last", {
        bearer: await c.bearer(),
        timeoutMs: 10_000,
      });
      if (!response.ok) throw new Error(`last voice ${response.status}`);
      return readVoiceChoice((await bodyOf(response)).choice);
    },

    async setLastVoice(choice: VoiceChoice): Promise<void> {
      const response = await webRequest(c.base, "api/translate/voices/last", {
        method: "PUT",
        json: { choice },
        bearer: await c.bearer(),
        timeoutMs: 10_000,
      });
      if (!response.ok) throw new Error(`last voice ${response.status}`);
    },

    async getOrgContext() {
      const response = await webRequest(c.base, "api/me/entitlements", { bearer: await c.bearer(), timeoutMs: 10_000 });
      if (!response.ok) throw new Error(`entitlements ${response.status}`);
      return orgContextOf(await bodyOf(response));
    },

    async getOrgBrand() {
      return (await this.getOrgContext()).brand;
    },

    async browserRoom(): Promise<BrowserRoom> {
      const response = await webRequest(c.base, "api/desktop/browser-room", {
        bearer: await c.bearer(),
        timeoutMs: 10_000,
      });
      return browserRoomOf(response.ok ? await bodyOf(response) : {});
    },

    // Background: none when unknown.
    async legalStatus(): Promise<{ pending: number } | null> {
      try {
        const response = await webRequest(c.base, "api/legal/status", { bearer: await c.bearer(), timeoutMs: 10_000 });
        if (!response.ok) return null;
        const pending = (await bodyOf(response)).pending;
        return { pending: Array.isArray(pending) ? pending.length : 0 };
      } catch {
        return null;
      }
    },

    async sendPresence(state: { version?: string; room?: string | null; offline?: boolean }) {
      const json: Record<string, unknown> = {
        version: (state.version || "0.0.0").slice(0, 32),
        room: state.room && /^[A-Za-z0-9_-]{4,64}$/.test(state.room) ? state.room : null,
      };
      if (state.offline) json.offline = true;
      const response = await webRequest(c.base, "api/desktop/presence", {
        method: "POST",
        json,
        bearer: await c.bearer(),
        timeoutMs: 10_000,
      });
      if (!response.ok) throw new Error(`presence ${response.status}`);
    },

    async webHandoffUrl(next: string, target?: "rooms"): Promise<string> {
      const json = target ? { next, target } : { next };
      const response = await webRequest(c.base, "api/desktop/handoff", {
        method: "POST",
        json,
        bearer: await c.bearer(),
        timeoutMs: 10_000,
      });
      const url = (await readJsonAnswer(response)).url;
      if (typeof url !== "string" || !/^https?:\/\//.test(url)) throw new Error("handoff returned no url");
      return url;
    },
  };
}

// Rooms and meetings.
function roomCalls(c: Caller) {
  return {
    async listUpcomingMeetings() {
      const response = await webRequest(c.base, "api/rooms/upcoming", { bearer: await c.bearer(), timeoutMs: 10_000 });
      return meetingsOf(await readJsonAnswer(response)).filter((m) => m.status !== "ended");
    },

    async listMeetingsRange(from: Date, to: Date) {
      const query = { from: from.toISOString(), to: to.toISOString() };
      const response = await webRequest(c.base, "api/rooms/upcoming", {
        bearer: await c.bearer(),
        timeoutMs: 10_000,
        query,
      });
      return meetingsOf(await readJsonAnswer(response));
    },

    async listLiveRooms() {
      const response = await webRequest(c.base, "api/rooms/live", { bearer: await c.bearer(), timeoutMs: 10_000 });
      return liveRoomsOf(await readJsonAnswer(response));
    },

    async registerRoom(room: {
      id: string;
      visibility: string;
      active?: boolean;
      name?: string;
      venue?: string;
      title?: string;
    }) {
      const json: Record<string, unknown> = { id: room.id, visibility: room.visibility, active: room.active ?? true };
      if (room.name !== undefined) json.name = room.name;
      json.reserved = true;
      if (room.venue !== undefined) json.venue = room.venue;
      if (room.title !== undefined) json.title = room.title;
      const body = await readJsonAnswer(
        await webRequest(c.base, "api/translate/rooms", { method: "POST", json, bearer: await c.bearer() }),
      );
      const event = body.event as { slug?: unknown; url?: unknown } | null | undefined;
      return {
        id: typeof body.id === "string" && body.id ? body.id : room.id,
        visibility: typeof body.visibility === "string" ? body.visibility : room.visibility,
        active: body.active !== false,
        url: typeof body.url === "string" ? body.url : "",
        event:
          event && typeof event.slug === "string" && typeof event.url === "string"
            ? { slug: event.slug, url: event.url }
            : null,
      };
    },

    // Anyone may ask where a room meets: no token, and none on any failure.
    async roomVenue(roomId: string): Promise<"video" | "app" | "phone" | null> {
      try {
        const response = await webRequest(c.base, `api/translate/rooms/${encodeURIComponent(roomId)}`, {
          timeoutMs: 8_000,
        });
        const venue = response.ok ? (await bodyOf(response)).venue : null;
        return venue === "video" || venue === "app" || venue === "phone" ? venue : null;
      } catch {
        return null;
      }
    },

    async listRoomMembers(roomId: string) {
      const path = `api/translate/rooms/${encodeURIComponent(roomId)}/members`;
      return roomMembersOf(
        await readJsonAnswer(await webRequest(c.base, path, { bearer: await c.bearer(), timeoutMs: 10_000 })),
      );
    },

    async decideRoomMember(roomId: string, userId: string, action: "approve" | "deny") {
      const path = `api/translate/rooms/${encodeURIComponent(roomId)}/members`;
      const json = { action, user_id: userId };
      return readJsonAnswer(
        await webRequest(c.base, path, { method: "POST", json, bearer: await c.bearer(), timeoutMs: 10_000 }),
      );
    },

    async createMeeting(meeting: { title?: string; visibility: string }) {
      const title = (meeting.title ?? "").trim().slice(0, 120);
      const json = title ? { title, visibility: meeting.visibility } : { visibility: meeting.visibility };
      return roomReplyOf(
        await readJsonAnswer(await webRequest(c.base, "api/rooms", { method: "POST", json, bearer: await c.bearer() })),
      );
    },

    async updateMeeting(id: string, change: Record<string, unknown>) {
      const path = `api/rooms/${encodeURIComponent(id)}`;
      return roomReplyOf(
        await readJsonAnswer(
          await webRequest(c.base, path, { method: "PATCH", json: change, bearer: await c.bearer() }),
        ),
      );
    },

    async listEvents() {
      return eventsOf(await readJsonAnswer(await webRequest(c.base, "api/events", { bearer: await c.bearer() })));
    },
  };
}

// Voices, the speaker filter and the face service.
function voiceCalls(c: Caller) {
  return {
    // Background: never fails.
    async faceLoop(avatarId: string, variation: string): Promise<FaceLoopAnswer> {
      try {
        const response = await webRequest(c.base, `api/face/avatars/${encodeURIComponent(avatarId)}/loop`, {
          bearer: await c.bearer(),
          timeoutMs: 10_000,
          query: { variation },
        });
        return faceLoopOf(response.status, await bodyOf(response));
      } catch {
        return { ok: false, code: "failed" };
      }
    },

    async voiceCatalog(lang: string) {
      const response = await webRequest(c.base, "api/translate/voices/catalog", {
        bearer: await c.bearer(),
        timeoutMs: 10_000,
        query: { lang },
      });
      if (!response.ok) throw new Error(`voice catalog ${response.status}`);
      return catalogVoicesOf(await bodyOf(response));
    },

    // Background: none when the device is blank or anything fails.
    async speakerProfile(device: string): Promise<SpeakerFilter | null> {
      const name = device.trim().slice(0, 160);
      if (!name) return null;
      try {
        const query = { platform: "desktop", device: name };
        const response = await webRequest(c.base, "api/translate/speaker-profile", { bearer: await c.bearer(), query });
        return response.ok ? speakerFilterOf((await bodyOf(response)).speaker_filter) : null;
      } catch {
        return null;
      }
    },

    async setSpeakerFilter(device: string, on: boolean): Promise<SpeakerFilter | null> {
      try {
        const json = { platform: "desktop", device: device.trim().slice(0, 160), on };
        const response = await webRequest(c.base, "api/translate/speaker-profile", {
          method: "PATCH",
          json,
          bearer: await c.bearer(),
        });
        return speakerFilterOf((await readJsonAnswer(response)).speaker_filter);
      } catch {
        return null;
      }
    },

    async voiceLimit(): Promise<Record<string, unknown> | null> {
      try {
        const response = await webRequest(c.base, "api/translate/voice/limit", { bearer: await c.bearer() });
        return response.ok ? await bodyOf(response) : null;
      } catch {
        return null;
      }
    },

    async voiceSample(voiceKey: string, lang: string): Promise<string | null> {
      try {
        const query = { voice: voiceKey, lang };
        const response = await webRequest(c.base, "api/voices/sample", {
          bearer: await c.bearer(),
          query,
          timeoutMs: 75_000,
        });
        const url = response.ok ? (await bodyOf(response)).url : null;
        return typeof url === "string" && url.startsWith("https://") ? url : null;
      } catch {
        return null;
      }
    },

    async discardRecording(id: string): Promise<void> {
      try {
        const path = `api/translate/recordings/${encodeURIComponent(id)}`;
        await webRequest(c.base, path, { method: "DELETE", bearer: await c.bearer() });
      } catch {
        // Nothing to tell: the server forgets unused recordings on its own.
      }
    },
  };
}

// A voice recording on its way to becoming a cloned voice.
function recordingCalls(c: Caller) {
  return {
    // Background: none on any failure, so the recorder falls back to its own verdict.
    async prepareVoice(sample: VoiceSample): Promise<PreparedRecording | null> {
      try {
        const form = new FormData();
        form.append("file", sample.file, `sample.${sampleExtension(sample.file.type)}`);
        form.append("language", sample.language);
        form.append("durationS", String(sample.durationS));
        const response = await webRequest(c.base, "api/translate/voice/prepare", {
          method: "POST",
          form,
          bearer: await c.bearer(),
        });
        return response.ok ? preparedRecordingOf(await bodyOf(response)) : null;
      } catch {
        return null;
      }
    },

    // Creates the cloned voice from a prepared recording, or from the raw sample stored first.
    async cloneVoice(
      sample: CloneSample,
      store: (file: Blob) => Promise<string>,
      progress: (stage: "upload" | "clone") => void,
      now: () => Date = () => new Date(),
    ): Promise<Voice> {
      const form = new FormData();
      let fallbackId = sample.recordingId ?? "";
      if (sample.recordingId) {
        progress("clone");
        form.append("recordingId", sample.recordingId);
      } else {
        progress("upload");
        const storagePath = await store(sample.file);
        fallbackId = storagePath;
        progress("clone");
        form.append("file", sample.file, `sample.${sampleExtension(sample.file.type)}`);
        form.append("storagePath", storagePath);
      }
      form.append("name", sample.name);
      form.append("language", sample.language);
      form.append("durationS", String(sample.durationS));
      const response = await webRequest(c.base, "api/translate/voice", {
        method: "POST",
        form,
        bearer: await c.bearer(),
      });
      const body = await bodyOf(response);
      const voiceId = typeof body.voiceId === "string" ? body.voiceId : "";
      if (!response.ok || !voiceId) {
        const said = [body.message, body.error].find((m) => typeof m === "string" && m);
        throw new Error((said as string | undefined) ?? `HTTP ${response.status}`);
      }
      return {
        id: typeof body.id === "string" && body.id ? body.id : fallbackId,
        name: sample.name,
        providerVoiceId: voiceId,
        kind: "cloned",
        createdAt: now().toISOString(),
        isActive: body.isActive === true,
      };
    },
  };
}

export type VoiceSample = { file: Blob; language: string; durationS: number };
export type CloneSample = VoiceSample & { name: string; recordingId?: string | null };

// The operations one page makes of the web application, given its base and the current token.
export function webClient(base: string, token: () => Promise<string | null>) {
  const bearer = async () => {
    const value = await token();
    if (!value) throw new Error("not signed in");
    return value;
  };
  const caller: Caller = { base, token, bearer };
  return {
    ...minutesCalls(caller),
    ...accountCalls(caller),
    ...roomCalls(caller),
    ...voiceCalls(caller),
    ...recordingCalls(caller),
  };
}

export type SsoConnection = { id: string; name: string; idp: string; help: string };
export type SsoLookup = { kind: "single" | "choose"; connections: SsoConnection[]; orgName: string; enforced: boolean };

// Whether the address belongs to a company with its own sign-in; any failure counts as no.
export async function ssoLookup(webUrl: string, email: string): Promise<SsoLookup | null> {
  try {
    const response = await webRequest(webUrl || PUBLIC_WEB_URL, "api/auth/sso-lookup", {
      method: "POST",
      json: { email },
      timeoutMs: 10_000,
    });
    if (!response.ok) return null;
    const body = await bodyOf(response);
    const kind = body.kind;
    if ((kind !== "single" && kind !== "choose") || !Array.isArray(body.connections) || body.connections.length === 0) {
      return null;
    }
    const text = (v: unknown) => (typeof v === "string" ? v : "");
    return {
      kind,
      connections: (body.connections as Record<string, unknown>[]).map((c) => ({
        id: text(c?.id),
        name: text(c?.name),
        idp: text(c?.idp),
        help: text(c?.help),
      })),
      orgName: text(body.orgName ?? body.org_name),
      enforced: body.enforced === true,
    };
  } catch {
    return null;
  }
}

export function ssoStartUrl(webUrl: string, connection: string, email: string): string {
  const url = new URL(webApiUrl(webUrl || PUBLIC_WEB_URL, "auth/sso/start"));
  url.searchParams.set("connection", connection);
  url.searchParams.set("client", "desktop");
  url.searchParams.set("login_hint", email);
  url.searchParams.set("next", "/");
  return url.toString();
}
