// The web application's answers read into the records the pages use. Every reader accepts
// whatever arrives and falls back to the stated defaults.

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);
const list = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter(isObj) : []);
const text = (v: unknown) => (typeof v === "string" ? v : "");
export function num(v: unknown): number | null {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() ? Number(v) : NaN;
  return Number.isFinite(n) ? n : null;
}
// snake_case first, then camelCase.
const field = (o: Obj, snake: string) => o[snake] ?? o[snake.replace(/_(.)/g, (_, c: string) => c.toUpperCase())];

export const ROOMS_WEB_URL = "https://rooms.tolvera.com";
const http = (v: unknown) => typeof v === "string" && /^https?:\/\//.test(v);
const ROOM_ID = /^[A-Za-z0-9_-]{4,64}$/;

export type Plan = {
  id: string;
  name: string;
  description: string;
  monthlyMinutes: number;
  priceMonthCents: number;
  priceYearCents: number;
  currency: string;
  benefits: string[];
  isEnterprise: boolean;
  isCurrent: boolean;
};
export type Pack = {
  id: string;
  name: string;
  minutes: number;
  priceCents: number;
  currency: string;
  validDays: number;
};

function benefitsOf(v: unknown): string[] {
  const raw = isObj(v) ? (v.list ?? v.items) : v;
  return Array.isArray(raw) ? raw.filter((b): b is string => typeof b === "string") : [];
}
const bySort = (a: { sort: number }, b: { sort: number }) => a.sort - b.sort;

export function planCatalogOf(body: Obj): { plans: Plan[]; packs: Pack[] } {
  const current = typeof body.current_plan_id === "string" ? body.current_plan_id : null;
  const plans = list(body.plans)
    .filter((p) => typeof p.id === "string" && p.is_public !== false && p.isPublic !== false && p.active !== false)
    .map((p) => ({
      sort: num(field(p, "sort")) ?? 0,
      plan: {
        id: p.id as string,
        name: text(p.name) || (p.id as string),
        description: text(p.description),
        monthlyMinutes: num(field(p, "monthly_minutes")) ?? 0,
        priceMonthCents: num(field(p, "price_month_cents")) ?? 0,
        priceYearCents: num(field(p, "price_year_cents")) ?? 0,
        currency: text(p.currency) || "usd",
        benefits: benefitsOf(p.benefits),
        isEnterprise: field(p, "is_enterprise") === true,
        isCurrent: current !== null ? p.id === current : field(p, "is_current") === true,
      },
    }))
    .sort(bySort)
    .map((e) => e.plan);
  const packs = list(body.packs ?? body.minute_packs)
    .filter((p) => typeof p.id === "string" && p.active !== false)
    .map((p) => ({
      sort: num(field(p, "sort")) ?? 0,
      pack: {
        id: p.id as string,
        name: text(p.name),
        minutes: num(p.minutes) ?? 0,
        priceCents: num(field(p, "price_cents")) ?? 0,
        currency: text(p.currency) || "usd",
        validDays: num(field(p, "valid_days")) ?? 365,
      },
    }))
    .sort(bySort)
    .map((e) => e.pack);
  return { plans, packs };
}

export type Meeting = {
  id: string;
  title: string;
  startsAt: number;
  durationMin: number;
  visibility: "public" | "private";
  status: "live" | "ended" | "scheduled";
  url: string;
  venue?: "video" | "app" | "phone";
};

const roomUrl = (url: unknown, id: string) => (http(url) ? (url as string) : `${ROOMS_WEB_URL}/${id}`);

export function meetingsOf(body: Obj): Meeting[] {
  const out: Meeting[] = [];
  for (const m of list(body.meetings)) {
    const startsAt = typeof m.starts_at === "string" ? Date.parse(m.starts_at) : NaN;
    if (typeof m.id !== "string" || !Number.isFinite(startsAt)) continue;
    const duration = num(m.duration_min);
    const meeting: Meeting = {
      id: m.id,
      title: text(m.title).trim(),
      startsAt,
      durationMin: duration !== null && duration > 0 ? duration : 60,
      visibility: m.visibility === "public" ? "public" : "private",
      status: m.status === "live" || m.status === "ended" ? m.status : "scheduled",
      url: roomUrl(m.url, m.id),
    };
    if (m.venue === "video" || m.venue === "app" || m.venue === "phone") meeting.venue = m.venue;
    out.push(meeting);
  }
  return out.sort((a, b) => a.startsAt - b.startsAt);
}

export type LiveRoom = {
  id: string;
  title: string;
  ownerName: string;
  visibility: string;
  role: "host" | "org" | "guest";
  participants: number;
  url: string;
};

export function liveRoomsOf(body: Obj): LiveRoom[] {
  return list(body.rooms)
    .filter((r) => typeof r.id === "string" && ROOM_ID.test(r.id))
    .map((r) => ({
      id: r.id as string,
      title: text(r.title).trim(),
      ownerName: text(r.owner_name).trim(),
      visibility: text(r.visibility),
      role: (r.role === "host" || r.role === "org" ? r.role : "guest") as LiveRoom["role"],
      participants: Math.max(0, Math.floor(num(r.participants) ?? 0)),
      url: roomUrl(r.url, r.id as string),
    }))
    .filter((r) => r.participants >= 1);
}

export type OrgBrand = { name: string; icon?: string; accent?: string; onAccent?: string; hideTolvera: boolean };
const COLOR = /^#[0-9A-Fa-f]{6}$/;

export function orgBrandOf(v: unknown): OrgBrand | null {
  if (!isObj(v) || typeof v.name !== "string" || v.name.trim() === "") return null;
  const brand: OrgBrand = { name: v.name.trim().slice(0, 80), hideTolvera: field(v, "hide_tolvera") === true };
  if (typeof v.icon === "string" && v.icon.startsWith("https://")) brand.icon = v.icon;
  const accent = v.accent;
  const onAccent = field(v, "on_accent");
  if (typeof accent === "string" && COLOR.test(accent)) brand.accent = accent;
  if (typeof onAccent === "string" && COLOR.test(onAccent)) brand.onAccent = onAccent;
  return brand;
}

function featureOn(v: unknown): boolean {
  if (v === true) return true;
  if (!isObj(v)) return false;
  if (v.allowed === false || v.enabled === false || v.state === "off") return false;
  return v.allowed === true || v.enabled === true || v.state === "on";
}

export function orgContextOf(body: Obj) {
  const id = text(body.org_id ?? body.orgId)
    .trim()
    .slice(0, 64);
  const features = isObj(body.features) ? body.features : {};
  return {
    orgId: id || null,
    brand: orgBrandOf(body.brand),
    features: { aiAvatar: featureOn(features.camera_face) || featureOn(features.avatar_bank) },
  };
}

export type BrowserRoom = { inRoom: boolean; room: string | null; title: string | null };
const NOT_IN_ROOM: BrowserRoom = { inRoom: false, room: null, title: null };

export function browserRoomOf(body: Obj): BrowserRoom {
  if (body.in_room !== true || typeof body.room !== "string" || !/^[a-z]{3}-[a-z]{4}-[a-z]{3}$/.test(body.room)) {
    return NOT_IN_ROOM;
  }
  const title = text(body.title).trim().slice(0, 80);
  return { inRoom: true, room: body.room, title: title || null };
}

export type FaceLoopAnswer =
  | { ok: true; url: string; bytes: number | null; frames: number; fps: number }
  | { ok: false; code: "failed" | "face_not_allowed" | "avatar_not_found" | "loop_missing" | "unavailable" };

export function faceLoopOf(status: number, body: Obj): FaceLoopAnswer {
  const codes: Record<number, FaceLoopAnswer> = {
    403: { ok: false, code: "face_not_allowed" },
    404: { ok: false, code: "avatar_not_found" },
    409: { ok: false, code: "loop_missing" },
    503: { ok: false, code: "unavailable" },
  };
  if (status !== 200) return codes[status] ?? { ok: false, code: "failed" };
  if (typeof body.frames_url !== "string" || !body.frames_url) return { ok: false, code: "failed" };
  const bytes = num(body.bytes);
  const fps = Math.round(num(body.fps) ?? 0);
  return {
    ok: true,
    url: body.frames_url,
    bytes: bytes !== null && bytes > 0 ? bytes : null,
    frames: num(body.frames) ?? 0,
    fps: fps >= 1 && fps <= 60 ? fps : 25,
  };
}

export type CatalogVoice = {
  key: string;
  name: string;
  gender: "male" | "female" | "other" | null;
  sampleUrl: string | null;
  country?: string;
  region?: string;
};

const sampleUrl = (v: unknown) => (typeof v === "string" && v.startsWith("https://") ? v : null);

export function catalogVoicesOf(body: Obj): CatalogVoice[] {
  const out: CatalogVoice[] = [];
  for (const v of list(body.voices)) {
    if (typeof v.key !== "string" || !/^[A-Za-z0-9_.:-]{1,100}$/.test(v.key) || text(v.name).trim() === "") continue;
    const voice: CatalogVoice = {
      key: v.key,
      name: (v.name as string).slice(0, 80),
      gender: v.gender === "male" || v.gender === "female" || v.gender === "other" ? v.gender : null,
      sampleUrl: sampleUrl(field(v, "sample_url")),
    };
    if (typeof v.country === "string" && /^[A-Za-z]{2}$/.test(v.country)) voice.country = v.country.toUpperCase();
    const region = text(v.region).trim().slice(0, 60);
    if (region) voice.region = region;
    out.push(voice);
  }
  return out;
}

export type RoomReply = {
  id: string;
  url: string;
  title: string;
  visibility: string;
  status: "live" | "ended" | "scheduled";
};

export function roomReplyOf(body: Obj): RoomReply {
  if (typeof body.id !== "string" || !body.id || !http(body.url)) throw new Error("invalid room reply");
  return {
    id: body.id,
    url: body.url as string,
    title: text(body.title),
    visibility: text(body.visibility),
    status: body.status === "live" || body.status === "ended" ? body.status : "scheduled",
  };
}

export type RoomMember = {
  userId: string;
  name: string;
  email: string;
  status: "approved" | "denied" | "pending";
  createdAt: string;
};

export function roomMembersOf(body: Obj): RoomMember[] {
  return list(body.members)
    .filter((m) => typeof m.user_id === "string")
    .map((m) => ({
      userId: m.user_id as string,
      name: text(m.name),
      email: text(m.email),
      status: m.status === "approved" || m.status === "denied" ? m.status : "pending",
      createdAt: text(m.created_at),
    }));
}

export type EventEntry = {
  slug: string;
  url: string;
  name: string;
  state: "preparing" | "waiting" | "live" | "ended";
  createdAt: string;
};

export function eventsOf(body: Obj): EventEntry[] {
  return list(body.events)
    .filter((e) => typeof e.slug === "string" && e.slug && typeof e.url === "string" && e.url)
    .map((e) => ({
      slug: e.slug as string,
      url: e.url as string,
      name: text(e.name),
      state: (e.state === "preparing" || e.state === "waiting" || e.state === "live"
        ? e.state
        : "ended") as EventEntry["state"],
      createdAt: text(e.created_at),
    }))
    .sort((a, b) => b.createdAt.localeCompare(a.createdAt));
}

export type SpeakerFilter = { shown: boolean; on: boolean; enrolled: boolean; mode: "log" | "drop" | "off" };

export function speakerFilterOf(v: unknown): SpeakerFilter | null {
  if (!isObj(v) || typeof v.shown !== "boolean" || typeof v.on !== "boolean") return null;
  return {
    shown: v.shown,
    on: v.on,
    enrolled: v.enrolled === true,
    mode: v.mode === "log" || v.mode === "drop" ? v.mode : "off",
  };
}

// A recording the web application cleaned and rated, waiting to become a voice.
export type PreparedRecording = {
  recordingId: string;
  cleaned: boolean | null;
  quality: unknown;
  qualityAfter: unknown;
  afterUrl: string | null;
};

export function preparedRecordingOf(body: Obj): PreparedRecording | null {
  const id = body.recordingId ?? body.recording_id;
  if (typeof id !== "string" || !id) return null;
  const after = body.afterUrl ?? body.after_url;
  return {
    recordingId: id,
    cleaned: typeof body.cleaned === "boolean" ? body.cleaned : null,
    quality: body.quality ?? null,
    qualityAfter: body.qualityAfter ?? body.quality_after ?? null,
    afterUrl: typeof after === "string" && /^https?:\/\//.test(after) ? after : null,
  };
}
