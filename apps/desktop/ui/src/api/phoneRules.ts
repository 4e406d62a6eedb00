// The rules the phone panel applies to calls, numbers, access answers and contacts: pure, so
// the island's model and views share one reading of them.
import type { PhoneAccess, PhoneCall, PhoneContact, PhoneOffer } from "./phone";

export type DialRow = { code: string; country: string; lang: string };

export const dialPlan: DialRow[] = [
  { code: "1", country: "US", lang: "en" },
  { code: "55", country: "BR", lang: "pt" },
  { code: "52", country: "MX", lang: "es" },
  { code: "44", country: "GB", lang: "en" },
  { code: "34", country: "ES", lang: "es" },
  { code: "351", country: "PT", lang: "pt" },
  { code: "49", country: "DE", lang: "de" },
  { code: "33", country: "FR", lang: "fr" },
  { code: "39", country: "IT", lang: "it" },
  { code: "81", country: "JP", lang: "ja" },
  { code: "86", country: "CN", lang: "zh" },
  { code: "90", country: "TR", lang: "tr" },
];

export const phoneLangs = [
  "pt",
  "en",
  "es",
  "fr",
  "de",
  "it",
  "nl",
  "pl",
  "tr",
  "ru",
  "ja",
  "zh",
  "ko",
  "hi",
  "id",
  "ar",
];
export const keypadKeys = ["1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"];
export const keypadLetters: Record<string, string> = {
  "2": "ABC",
  "3": "DEF",
  "4": "GHI",
  "5": "JKL",
  "6": "MNO",
  "7": "PQRS",
  "8": "TUV",
  "9": "WXYZ",
  "0": "+",
};

export const numberErrorCodes = ["number_required", "number_not_found", "number_not_active", "number_not_member"];
export const phoneUnavailableCodes = ["phone_unavailable", "phone_disabled", "not_configured"];
export const phoneAccessRefusalCodes = ["org_not_verified", "phone_not_in_plan", "phone_not_allowed"];
export const PHONE_ACCESS_STALE_MS = 60_000;
export const PHONE_UNAVAILABLE_WAIT_MS = 600_000;

// --- offers and calls ---

// The backend's timestamps are UTC; one that arrives without a zone is read as UTC too, not as
// the machine's local time.
const ZONED = /(?:Z|[+-]\d{2}(?::?\d{2})?)$/i;
export function backendTime(iso: string | null | undefined): number {
  if (!iso) return NaN;
  const trimmed = iso.trim();
  const dateTime = /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/.test(trimmed);
  return Date.parse(dateTime && !ZONED.test(trimmed) ? `${trimmed.replace(" ", "T")}Z` : trimmed);
}
const timeOf = backendTime;

export const isOfferLive = (offer: PhoneOffer, now: number) =>
  offer.status === "offered" && timeOf(offer.expires_at) + 1000 > now;

export function callFromOffer(offer: PhoneOffer, now: number): PhoneCall {
  const number = offer.remote_e164 ?? "";
  return {
    id: offer.call_id,
    direction: "in",
    status: "ringing",
    remote_e164: number,
    remote_masked: number,
    remote_country: countryOfNumber(number)?.country ?? null,
    remote_kind: null,
    minute_factor: 1,
    remote_lang: offer.remote_lang && offer.remote_lang !== "auto" ? offer.remote_lang : null,
    seller_lang: null,
    contact_id: null,
    created_at: new Date(now).toISOString(),
    answered_at: null,
    ended_at: null,
    talk_s: null,
    billed_s: null,
    max_s: null,
    end_reason: null,
    sip_status: null,
  };
}

const isText = (v: unknown) => v === null || typeof v === "string";
const isCount = (v: unknown) => v === null || (typeof v === "number" && Number.isFinite(v));
const MERGED: Record<string, (v: unknown) => boolean> = {
  remote_lang: isText,
  answered_at: isText,
  ended_at: isText,
  talk_s: isCount,
  billed_s: isCount,
  max_s: isCount,
  end_reason: isText,
  sip_status: (v) => isText(v) || isCount(v),
};

// A realtime row is foreign input: a field of the wrong type keeps the value the call had.
export function mergeCallRow(row: Record<string, unknown>, call: PhoneCall): PhoneCall {
  if (row.id !== call.id || typeof row.status !== "string") return call;
  const merged: PhoneCall = { ...call, status: row.status };
  for (const [field, valid] of Object.entries(MERGED))
    if (field in row && valid(row[field])) (merged as Record<string, unknown>)[field] = row[field];
  return merged;
}

const FINAL = ["ended", "failed", "busy", "no_answer", "rejected", "blocked", "missed", "voicemail"];
const RANK: Record<string, number> = { created: 0, dialing: 1, ringing: 2, answered: 3 };
const rankOf = (status: string) => (FINAL.includes(status) ? 9 : (RANK[status] ?? 0));

export function preferNewerCall(current: PhoneCall | null, update: PhoneCall): PhoneCall {
  if (!current || current.id !== update.id) return update;
  return rankOf(update.status) < rankOf(current.status) ? current : update;
}

export type CallPhase = "calling" | "ringing" | "talking" | "ended" | "not_completed";

export function callPhase(status: string): CallPhase {
  if (status === "created" || status === "dialing") return "calling";
  if (status === "ringing") return "ringing";
  if (status === "answered") return "talking";
  if (status === "ended") return "ended";
  return "not_completed";
}

export const isCallSetup = (status: string) => status === "created" || status === "dialing" || status === "ringing";
export const isCallOver = (status: string) => {
  const phase = callPhase(status);
  return phase === "ended" || phase === "not_completed";
};

export function callPollInterval(status: string): number | null {
  const phase = callPhase(status);
  if (phase === "calling" || phase === "ringing") return 1000;
  return phase === "talking" ? 5000 : null;
}

export function callSecondsLeft(call: PhoneCall, now: number): number | null {
  if (!call.answered_at || call.max_s === null) return null;
  return Math.max(0, Math.round(call.max_s - (now - timeOf(call.answered_at)) / 1000));
}

export function callEndingSoon(call: PhoneCall, now: number): number | null {
  if (call.status !== "answered") return null;
  const left = callSecondsLeft(call, now);
  return left !== null && left <= 120 ? left : null;
}

export function callElapsed(call: PhoneCall, now: number): number {
  const start = timeOf(call.answered_at ?? call.created_at);
  if (!Number.isFinite(start)) return 0;
  const ended = timeOf(call.ended_at);
  const end = Number.isFinite(ended) ? ended : now;
  return Math.max(0, Math.floor((end - start) / 1000));
}

export function callTotals(call: PhoneCall): { talk: number; billed: number; minutes: number } {
  const answered = timeOf(call.answered_at);
  const ended = timeOf(call.ended_at);
  const between = Number.isFinite(answered) && Number.isFinite(ended) ? Math.round((ended - answered) / 1000) : 0;
  const talk = call.talk_s ?? between;
  const billed = call.billed_s ?? talk;
  return { talk, billed, minutes: billed > 0 ? Math.ceil(billed / 60) : 0 };
}

export type CallEndKind = "busy" | "no_answer" | "voicemail" | "failed";

export function callEndKind(status: string): CallEndKind | null {
  if (status === "busy" || status === "rejected") return "busy";
  if (status === "no_answer" || status === "missed") return "no_answer";
  if (status === "voicemail") return "voicemail";
  if (status === "failed" || status === "blocked") return "failed";
  return null;
}

export type CallDay = "today" | "yesterday" | "older";

export function groupCallsByDay(calls: PhoneCall[], now: number): { day: CallDay; calls: PhoneCall[] }[] {
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  const today = midnight.getTime();
  const dayOf = (c: PhoneCall): CallDay => {
    const at = timeOf(c.created_at);
    return at >= today ? "today" : at >= today - 86_400_000 ? "yesterday" : "older";
  };
  const sorted = calls
    .filter((c) => c.status !== "blocked")
    .sort((a, b) => (timeOf(b.created_at) || 0) - (timeOf(a.created_at) || 0));
  const groups: { day: CallDay; calls: PhoneCall[] }[] = [];
  for (const call of sorted) {
    const day = dayOf(call);
    const last = groups[groups.length - 1];
    if (last?.day === day) last.calls.push(call);
    else groups.push({ day, calls: [call] });
  }
  return groups;
}

export function splitMinSec(seconds: number): { m: number; s: number } {
  const total = Math.max(0, Math.round(seconds));
  return { m: Math.floor(total / 60), s: total % 60 };
}

export function formatCallClock(seconds: number): string {
  const { m, s } = splitMinSec(Math.floor(Math.max(0, seconds)));
  return `${String(m).padStart(2, "0")}:${String(s).padStart(2, "0")}`;
}

// --- access and errors ---

export type PhoneReason =
  "hidden" | "review" | "verify" | "paused" | "dial" | "soon" | "plan" | "personal" | "not_allowed";

export function phoneUiState(access: PhoneAccess | null, busy: boolean): PhoneReason {
  if (!access) return "hidden";
  if (access.ui === "verify") return access.kyc === "in_review" ? "review" : "verify";
  if (access.ui === "allowed") {
    if (access.service_ok === false) {
      if (access.service_code === "kill_switch") return "paused";
      return access.service_code === "number_required" ? "dial" : "soon";
    }
    return busy ? "soon" : "dial";
  }
  if (access.code === "phone_not_in_plan") return "plan";
  if (access.code === "org_not_verified" && !access.kyc) return "personal";
  return "not_allowed";
}

const ERROR_CODES = new Set([
  "phone_unavailable",
  "phone_disabled",
  "kill_switch",
  "plan_required",
  "invalid_number",
  "emergency_number",
  "kind_blocked",
  "country_not_allowed",
  "route_too_expensive",
  "b2b_only",
  "mobile_blocked",
  "do_not_call",
  "outside_hours",
  "concurrent_call",
  "daily_calls",
  "daily_minutes",
  "daily_numbers",
  "platform_spend_cap",
  "no_minutes",
  "starting",
  "no_server",
  "dial_failed",
  "unauthorized",
  ...numberErrorCodes,
]);

export const phoneErrorKey = (code: string) => (ERROR_CODES.has(code) ? `phone.error.${code}` : "phone.error.generic");

export function tariffFromList(list: string, number: string) {
  const country = countryOfNumber(number)?.country;
  if (!country) return null;
  for (const entry of list.split(list.includes("|") ? "|" : ",")) {
    const m = /^\s*([A-Za-z]{2})\s*:\s*(-?[\d.,]+)\s*$/.exec(entry);
    if (!m || m[1].trim().toUpperCase() !== country) continue;
    const factor = Number(m[2].replace(",", "."));
    const ok = Number.isFinite(factor) && factor > 0;
    return { country, allowed: ok, factor: ok ? factor : 0 };
  }
  return null;
}

export function numberHead(number: string): string {
  const code = dialCodeOf(number);
  return number.slice(0, code ? code.length + 4 : 7);
}

// --- numbers and contacts ---

export function normalizeDialInput(input: string): string {
  let t = input.trim();
  const international = t.startsWith("+") || t.startsWith("00");
  if (t.startsWith("00")) t = t.slice(2);
  const digits = t.replace(/\D/g, "").slice(0, 18);
  return international ? `+${digits}` : digits;
}

export const isDialable = (number: string) => /^\+\d{8,15}$/.test(number);

function dialRowOf(number: string): DialRow | null {
  if (!number.startsWith("+")) return null;
  const digits = number.slice(1);
  let best: DialRow | null = null;
  for (const row of dialPlan)
    if (digits.startsWith(row.code) && (!best || row.code.length > best.code.length)) best = row;
  return best;
}

export function countryOfNumber(number: string): { country: string; lang: string } | null {
  const row = dialRowOf(number);
  return row ? { country: row.country, lang: row.lang } : null;
}

export function dialCodeOf(number: string): string | null {
  const row = dialRowOf(number);
  return row ? `+${row.code}` : null;
}

export function knownCountryCode(country: string): string | null {
  const upper = country.toUpperCase();
  return dialPlan.some((r) => r.country === upper) ? upper.toLowerCase() : null;
}

function groupsOf(code: string, rest: string): string[] {
  if (code === "1") {
    if (rest.length <= 3) return [rest];
    const head = `(${rest.slice(0, 3)}) ${rest.slice(3, 6)}`;
    return [rest.length <= 6 ? head : `${head}-${rest.slice(6)}`];
  }
  if (code === "55") {
    const area = rest.slice(0, 2);
    const local = rest.slice(2);
    if (!local) return [area];
    const cut = local.length > 8 ? local.length - 4 : 4;
    const [first, second] = [local.slice(0, cut), local.slice(cut)];
    return [`${area} ${first}${second ? `-${second}` : ""}`];
  }
  if (rest.length <= 6) return [rest];
  const last = rest.slice(-4);
  const remain = rest.slice(0, -4);
  return remain.length > 4 ? [remain.slice(0, -4), remain.slice(-4), last] : [remain, last];
}

export function formatPhoneNumber(number: string): string {
  const row = dialRowOf(number);
  if (!row) return number;
  const rest = number.slice(1 + row.code.length);
  return rest ? `+${row.code} ${groupsOf(row.code, rest).join(" ")}` : `+${row.code}`;
}

// A number inside running text: isolated left to right, so right-to-left text around it neither
// reorders its groups nor moves its plus.
export const isolatedPhoneNumber = (number: string) => `\u2066${formatPhoneNumber(number)}\u2069`;

const primary = (lang: string) => lang.split("-")[0].toLowerCase();

export function suggestRemoteLang(x: { contactLang?: string | null; number: string; theirs: string }): string | null {
  const lang = x.contactLang || countryOfNumber(x.number)?.lang || null;
  if (!lang || x.theirs === "auto" || primary(lang) === primary(x.theirs)) return null;
  return lang;
}

export function contactByNumber(contacts: PhoneContact[], number: string): PhoneContact | null {
  if (number.length <= 4) return null;
  return contacts.find((c) => c.e164 === number) ?? null;
}

// A call's contact by its id, else by its number; an empty number matches no one.
export function contactOfCall(
  contacts: PhoneContact[],
  call: { contact_id: string | null; remote_e164: string },
): PhoneContact | null {
  const byId = call.contact_id ? contacts.find((c) => c.id === call.contact_id) : undefined;
  return byId ?? (call.remote_e164 ? (contacts.find((c) => c.e164 === call.remote_e164) ?? null) : null);
}

const folded = (s: string) => s.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();

export function filterContacts(contacts: PhoneContact[], query: string): PhoneContact[] {
  const q = folded(query.trim());
  if (!q) return contacts;
  const digits = q.replace(/\D/g, "");
  return contacts.filter(
    (c) =>
      folded(`${c.name} ${c.company ?? ""}`).includes(q) ||
      (digits.length >= 2 && c.e164.replace(/\D/g, "").includes(digits)),
  );
}

export type NumbersChoice<T> =
  { kind: "none" } | { kind: "rent" } | { kind: "one"; number: T } | { kind: "pick"; numbers: T[] };

export function phoneNumbersChoice<T>(numbers: unknown): NumbersChoice<T> {
  if (!Array.isArray(numbers)) return { kind: "none" };
  if (numbers.length === 0) return { kind: "rent" };
  if (numbers.length === 1) return { kind: "one", number: numbers[0] as T };
  return { kind: "pick", numbers: [...numbers] as T[] };
}

export function pickNumberId(numbers: { id: string; selected?: boolean }[], remembered: string | null): string | null {
  if (numbers.length === 0) return null;
  const mine = numbers.find((n) => n.id === remembered) ?? numbers.find((n) => n.selected === true) ?? numbers[0];
  return mine.id;
}

export function micMuteChange(wanted: boolean, current: boolean, running: boolean): boolean | null {
  return running && wanted !== current ? wanted : null;
}
