// The web application's phone interface: placing, answering and ending translated phone
// calls, their recordings, key tones, contacts and the account's access to calling.
import { webApiUrl } from "./web";

export type PhoneCall = {
  id: string;
  direction: string;
  status: string;
  remote_e164: string;
  remote_masked: string;
  remote_country: string | null;
  remote_kind: string | null;
  minute_factor: number | null;
  remote_lang: string | null;
  seller_lang: string | null;
  contact_id: string | null;
  created_at: string | null;
  answered_at: string | null;
  ended_at: string | null;
  talk_s: number | null;
  billed_s: number | null;
  max_s: number | null;
  end_reason: string | null;
  sip_status: number | string | null;
};

export type PhoneOffer = {
  id: string;
  call_id: string;
  status: string;
  expires_at: string;
  remote_e164: string | null;
  remote_name: string | null;
  remote_lang: string | null;
  number_e164: string | null;
  number_label: string | null;
};

export type PhoneNumberRecord = { id: string; e164: string; label?: string | null; selected?: boolean };

export type PhoneAccess = {
  ui: string;
  allowed: boolean;
  code: string | null;
  message: string | null;
  kyc: string | null;
  verify_url: string | null;
  team_view: boolean;
  service_ok: boolean | null;
  service_code: string | null;
  from_numbers?: unknown;
};

export type PhoneTariff = { country: string; allowed: boolean; factor: number };

export type PhoneContact = {
  id: string;
  name: string;
  company: string | null;
  e164: string;
  language?: string | null;
  [field: string]: unknown;
};

export const PHONE_TIMEOUT_MS = 20_000;

export class PhoneError extends Error {
  constructor(
    message: string,
    readonly code: string,
    readonly status: number,
    readonly detail: unknown = null,
    readonly retryAfterS: number | null = null,
    readonly etaS: number | null = null,
  ) {
    super(message);
    this.name = "PhoneError";
  }
}

const ALLOWED_DEFAULT: PhoneAccess = {
  ui: "allowed",
  allowed: true,
  code: null,
  message: null,
  kyc: null,
  verify_url: null,
  team_view: false,
  service_ok: null,
  service_code: null,
};

const text = (v: unknown) => (typeof v === "string" ? v : null);
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

function accessOf(body: Record<string, unknown>): PhoneAccess {
  return {
    ui: text(body.ui) ?? "",
    allowed: body.allowed === true,
    code: text(body.code),
    message: text(body.message),
    kyc: text(body.kyc),
    verify_url: text(body.verify_url),
    team_view: body.team_view === true,
    service_ok: typeof body.service_ok === "boolean" ? body.service_ok : null,
    service_code: text(body.service_code),
    from_numbers: body.from_numbers,
  };
}

// The tariff as the access call answers it for a number: "invalid" for a number the web
// application refuses, nothing when it names no usable rate.
export function parseTariff(tariff: unknown): PhoneTariff | "invalid" | null {
  if (!tariff || typeof tariff !== "object" || Array.isArray(tariff)) return null;
  const t = tariff as Record<string, unknown>;
  if (typeof t.error === "string") return "invalid";
  const factor = num(t.plan_minutes_per_call_minute);
  if (typeof t.country !== "string" || !t.country || factor === null || factor <= 0) return null;
  return { country: t.country, allowed: t.allowed !== false, factor };
}

type Fetch = typeof fetch;
type Body = Record<string, unknown>;

export class PhoneClient {
  constructor(
    private readonly base: string,
    private readonly token: () => Promise<string | null>,
    private readonly fetcher: Fetch = (input, init) => fetch(input, init),
  ) {}

  private async request(method: string, path: string, body?: unknown): Promise<Body> {
    if (!this.base) throw new PhoneError("phone not configured", "not_configured", 0);
    const token = await this.token();
    if (!token) throw new PhoneError("not signed in", "unauthorized", 401);
    const headers: Record<string, string> = { Authorization: `Bearer ${token}` };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const response = await this.fetcher(webApiUrl(this.base, path), {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(PHONE_TIMEOUT_MS),
    });
    let answer: Body = {};
    try {
      const parsed = (await response.json()) as unknown;
      if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) answer = parsed as Body;
    } catch {
      // an unreadable body reads as empty
    }
    if (response.status < 200 || response.status > 299) {
      const code = typeof answer.error === "string" && answer.error ? answer.error : `http_${response.status}`;
      const eta = num(answer.eta_s);
      throw new PhoneError(
        text(answer.message) ?? code,
        code,
        response.status,
        answer.detail ?? null,
        num(answer.retry_after_s),
        eta !== null && eta > 0 ? eta : null,
      );
    }
    return answer;
  }

  private static id = (id: string) => encodeURIComponent(id);
  private call = (id: string, rest = "") => `api/phone/calls/${PhoneClient.id(id)}${rest}`;

  dial(request: Body): Promise<Body> {
    return this.request("POST", "api/phone/calls", request);
  }
  answer(id: string, language?: string): Promise<Body> {
    return this.request("POST", this.call(id, "/answer"), language ? { seller_lang: language } : {});
  }
  async reject(id: string): Promise<void> {
    await this.request("POST", this.call(id, "/reject"), {});
  }
  async hangup(id: string): Promise<PhoneCall | null> {
    return callOf((await this.request("POST", this.call(id, "/hangup"))).call);
  }
  async recording(id: string): Promise<Body | null> {
    try {
      return await this.request("GET", this.call(id, "/recording"));
    } catch (e) {
      if (e instanceof PhoneError && e.status === 404) return null;
      throw e;
    }
  }
  async setRecording(id: string, action: "start" | "stop"): Promise<void> {
    await this.request("POST", this.call(id, "/recording"), { action });
  }
  async dtmf(id: string, digits: string): Promise<void> {
    await this.request("POST", this.call(id, "/dtmf"), { digits });
  }
  async get(id: string): Promise<PhoneCall | null> {
    return callOf((await this.request("GET", this.call(id))).call);
  }
  async recent(limit = 30): Promise<PhoneCall[]> {
    const calls = (await this.request("GET", `api/phone/calls?limit=${encodeURIComponent(String(limit))}`)).calls;
    return Array.isArray(calls) ? calls.map(callOf).filter((c): c is PhoneCall => c !== null) : [];
  }
  async contacts(): Promise<PhoneContact[]> {
    const list = (await this.request("GET", "api/phone/contacts")).contacts;
    return Array.isArray(list) ? list.map(contactOf).filter((c): c is PhoneContact => c !== null) : [];
  }
  async saveContact(contact: Body, id?: string): Promise<PhoneContact | null> {
    const answer = id
      ? await this.request("PATCH", `api/phone/contacts/${PhoneClient.id(id)}`, contact)
      : await this.request("POST", "api/phone/contacts", contact);
    return contactOf(answer.contact);
  }
  async deleteContact(id: string): Promise<void> {
    await this.request("DELETE", `api/phone/contacts/${PhoneClient.id(id)}`);
  }
  async tariff(number: string): Promise<PhoneTariff | "invalid" | null> {
    return parseTariff((await this.request("GET", `api/phone/access?to=${encodeURIComponent(number)}`)).tariff);
  }
  async access(): Promise<PhoneAccess> {
    try {
      return accessOf(await this.request("GET", "api/phone/access"));
    } catch (e) {
      if (e instanceof PhoneError && e.status === 404) return { ...ALLOWED_DEFAULT };
      throw e;
    }
  }
}

// A call row as the web application or the realtime channel sends it; nothing without an id.
export function callOf(row: unknown): PhoneCall | null {
  if (!row || typeof row !== "object") return null;
  const r = row as Record<string, unknown>;
  if (typeof r.id !== "string" || !r.id) return null;
  return {
    id: r.id,
    direction: text(r.direction) ?? "out",
    status: text(r.status) ?? "created",
    remote_e164: text(r.remote_e164) ?? "",
    remote_masked: text(r.remote_masked) ?? text(r.remote_e164) ?? "",
    remote_country: text(r.remote_country),
    remote_kind: text(r.remote_kind),
    minute_factor: num(r.minute_factor),
    remote_lang: text(r.remote_lang),
    seller_lang: text(r.seller_lang),
    contact_id: text(r.contact_id),
    created_at: text(r.created_at),
    answered_at: text(r.answered_at),
    ended_at: text(r.ended_at),
    talk_s: num(r.talk_s),
    billed_s: num(r.billed_s),
    max_s: num(r.max_s),
    end_reason: text(r.end_reason),
    sip_status: num(r.sip_status) ?? text(r.sip_status),
  };
}

function contactOf(row: unknown): PhoneContact | null {
  if (!row || typeof row !== "object") return null;
  const r = row as Record<string, unknown>;
  if (typeof r.id !== "string") return null;
  return { ...r, id: r.id, name: text(r.name) ?? "", company: text(r.company), e164: text(r.e164) ?? "" };
}

export function parsePhoneOffer(row: unknown): PhoneOffer | null {
  if (!row || typeof row !== "object") return null;
  const r = row as Record<string, unknown>;
  const { id, call_id, status, expires_at } = r;
  if (typeof id !== "string" || typeof call_id !== "string") return null;
  if (typeof status !== "string" || typeof expires_at !== "string") return null;
  return {
    id,
    call_id,
    status,
    expires_at,
    remote_e164: text(r.remote_e164),
    remote_name: text(r.remote_name),
    remote_lang: text(r.remote_lang),
    number_e164: text(r.number_e164),
    number_label: text(r.number_label),
  };
}
