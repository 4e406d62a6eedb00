// The island's phone: access, number entry, tariff, lists, dialling, incoming offers, the call's
// life and its end, mute, recording and key tones. Kept free of React, driven by its ports, so
// the whole flow runs under a test's clock; `usePhone` is its React face.
import {
  PhoneError,
  type PhoneAccess,
  type PhoneCall,
  type PhoneClient,
  type PhoneContact,
  type PhoneNumberRecord,
  type PhoneOffer,
  type PhoneTariff,
  callOf,
  parsePhoneOffer,
} from "../../api/phone";
import {
  backendTime,
  callFromOffer,
  callPhase,
  callPollInterval,
  contactByNumber,
  isCallOver,
  isCallSetup,
  isDialable,
  isOfferLive,
  mergeCallRow,
  normalizeDialInput,
  numberErrorCodes,
  numberHead,
  phoneAccessRefusalCodes,
  phoneNumbersChoice,
  phoneUiState,
  phoneUnavailableCodes,
  pickNumberId,
  preferNewerCall,
  PHONE_UNAVAILABLE_WAIT_MS,
  suggestRemoteLang,
  type PhoneReason,
} from "../../api/phoneRules";
import type { LogLevel } from "../../api/logs";

export type IssueKind = "soon" | "minutes" | "number" | "other";
export type PhoneIssue = {
  code: string;
  message: string;
  kind: IssueKind;
  retryAfterS: number | null;
  etaS: number | null;
};

const SOON = ["phone_unavailable", "phone_disabled", "kill_switch", "plan_required", "not_configured"];
const MINUTES = ["no_minutes", "daily_minutes"];
const NUMBER = [
  "invalid_number",
  "emergency_number",
  "kind_blocked",
  "country_not_allowed",
  "route_too_expensive",
  "b2b_only",
  "mobile_blocked",
  "do_not_call",
  "outside_hours",
];

export function phoneIssueOf(e: unknown): PhoneIssue {
  if (!(e instanceof PhoneError))
    return {
      code: "network",
      message: e instanceof Error ? e.message : String(e),
      kind: "other",
      retryAfterS: null,
      etaS: null,
    };
  const kind: IssueKind = SOON.includes(e.code)
    ? "soon"
    : MINUTES.includes(e.code)
      ? "minutes"
      : NUMBER.includes(e.code)
        ? "number"
        : "other";
  return { code: e.code, message: e.message, kind, retryAfterS: e.retryAfterS, etaS: e.etaS };
}

export type PhoneApi = Pick<
  PhoneClient,
  | "dial"
  | "answer"
  | "reject"
  | "hangup"
  | "recording"
  | "setRecording"
  | "dtmf"
  | "get"
  | "recent"
  | "contacts"
  | "saveContact"
  | "tariff"
  | "access"
>;

export type PhonePorts = {
  client: PhoneApi | null;
  userId: string | null;
  // Read at the moment they are needed: they follow the settings.
  langs: () => { mine: string; theirs: string; displayName: string };
  engine: {
    startSala(join: Record<string, unknown>): Promise<void>;
    leaveSala(): Promise<void>;
    room(): string;
    micMuted(): boolean;
    running(): boolean;
  };
  // Inside the desktop shell only.
  native: { setMicMuted(muted: boolean): Promise<unknown>; openUrl(url: string): Promise<unknown> } | null;
  realtime: {
    watchOffers(userId: string, cb: (row: Record<string, unknown>) => void): () => void;
    watchCall(id: string, cb: (row: Record<string, unknown>) => void): () => void;
  } | null;
  cache: {
    read(): { v: PhoneAccess; at: number } | undefined;
    tryLock(now: number): boolean;
    unlock(): void;
    publish(access: PhoneAccess, now: number): void;
  } | null;
  storage: Pick<Storage, "getItem" | "setItem"> | undefined;
  webUrl: string;
  log(level: LogLevel, event: string, message?: string, context?: Record<string, unknown>): void;
  tones: { ringBack(): void; ring(): void; stop(): void };
};

export type ListState = "idle" | "loading" | "ok" | "error";
export type RecState = { available: boolean; on: boolean; busy: boolean; issue: "noMinutes" | "failed" | null };

export type PhoneState = {
  tab: "keypad" | "contacts" | "recent";
  number: string;
  contacts: PhoneContact[];
  contactsState: ListState;
  recent: PhoneCall[];
  recentState: ListState;
  dialing: boolean;
  issue: PhoneIssue | null;
  soon: boolean;
  call: PhoneCall | null;
  callContact: PhoneContact | null;
  callRoom: string;
  // The call the user cancelled before it was answered: its end is told as such, whatever
  // status the web application gives an unanswered call.
  cancelled: string;
  sentDigits: string;
  now: number;
  muted: boolean;
  access: PhoneAccess | null;
  gate: string;
  gateKyc: string | null;
  verifyUrl: string | null;
  accessAt: number;
  unavailableUntil: number;
  fromId: string | null;
  callFrom: PhoneNumberRecord | null;
  stepUp: boolean;
  tariff: PhoneTariff | null;
  langPicked: boolean;
  incoming: PhoneOffer | null;
  answering: boolean;
  rec: RecState;
  openSignal: number;
};

const REC_IDLE: RecState = { available: false, on: false, busy: false, issue: null };
export const BRIDGE_RETRY_MS = 1500;
export const DTMF_BATCH_MS = 250;
export const TARIFF_DELAY_MS = 350;
const FROM_KEY = "vq-phone-from:";

export function initialPhoneState(): PhoneState {
  return {
    tab: "keypad",
    number: "",
    contacts: [],
    contactsState: "idle",
    recent: [],
    recentState: "idle",
    dialing: false,
    issue: null,
    soon: false,
    call: null,
    callContact: null,
    callRoom: "",
    cancelled: "",
    sentDigits: "",
    now: Date.now(),
    muted: false,
    access: null,
    gate: "unknown",
    gateKyc: null,
    verifyUrl: null,
    accessAt: 0,
    unavailableUntil: 0,
    fromId: null,
    callFrom: null,
    stepUp: false,
    tariff: null,
    langPicked: false,
    incoming: null,
    answering: false,
    rec: REC_IDLE,
    openSignal: 0,
  };
}

const MAX_TIMER_MS = 2 ** 31 - 1;
const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

export class PhoneModel {
  state: PhoneState = initialPhoneState();
  private readonly listeners = new Set<() => void>();
  private readonly stops: (() => void)[] = [];
  private gone = false;
  private roomStart: Promise<void> = Promise.resolve();
  private pendingDigits = "";
  private dtmfTimer: ReturnType<typeof setTimeout> | undefined;
  private tariffTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly tariffCache = new Map<string, PhoneTariff | "invalid" | null>();
  private callStops: (() => void)[] = [];
  private watchedCall = "";
  private lastPhase = "";
  private offerTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(readonly ports: PhonePorts) {}

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  private set(patch: Partial<PhoneState>) {
    if (this.gone) return;
    const previous = this.state.number;
    this.state = { ...this.state, ...patch };
    if (this.state.number !== previous || "call" in patch) this.watchTariff();
    this.afterChange();
    for (const l of [...this.listeners]) l();
  }

  // --- life ---

  // Started again after a dispose (a remount) it runs afresh.
  start() {
    this.gone = false;
    const { userId, realtime } = this.ports;
    if (userId) {
      this.set({ fromId: this.rememberedFrom() });
      void this.refreshAccess(60_000);
      const id = setInterval(() => void this.refreshAccess(240_000), 300_000);
      this.stops.push(() => clearInterval(id));
      if (realtime) this.stops.push(realtime.watchOffers(userId, (row) => this.onOfferRow(row)));
    }
  }

  dispose() {
    this.gone = true;
    for (const stop of this.stops.splice(0)) stop();
    this.stopCallWatch();
    clearTimeout(this.dtmfTimer);
    clearTimeout(this.tariffTimer);
    clearTimeout(this.offerTimer);
    clearInterval(this.recTimer);
    this.ports.tones.stop();
  }

  get reason(): PhoneReason {
    return phoneUiState(this.state.access, this.state.unavailableUntil > Date.now());
  }

  get available(): boolean {
    return this.ports.userId !== null && this.reason !== "hidden";
  }

  // --- access ---

  applyAccess(access: PhoneAccess, at: number) {
    const clear = access.ui === "allowed" && access.service_ok === true;
    const choice = phoneNumbersChoice<PhoneNumberRecord>(access.from_numbers);
    const numbers = choice.kind === "one" ? [choice.number] : choice.kind === "pick" ? choice.numbers : [];
    this.set({
      access,
      accessAt: at,
      gate: access.ui,
      gateKyc: access.kyc,
      verifyUrl: access.verify_url,
      unavailableUntil: clear ? 0 : this.state.unavailableUntil,
      fromId: choice.kind === "none" ? null : pickNumberId(numbers, this.state.fromId ?? this.rememberedFrom()),
    });
  }

  async refreshAccess(maxAgeMs?: number): Promise<PhoneAccess | null> {
    const { client, userId, cache } = this.ports;
    if (!client || !userId) return null;
    const now = Date.now();
    const cached = cache?.read();
    if (maxAgeMs !== undefined && cached) {
      if (now - cached.at < maxAgeMs) {
        if (cached.at > this.state.accessAt) this.applyAccess(cached.v, cached.at);
        return cached.v;
      }
      if (cache && !cache.tryLock(now)) return null;
    }
    try {
      const access = await client.access();
      cache?.publish(access, Date.now());
      this.applyAccess(access, Date.now());
      return access;
    } catch (e) {
      cache?.unlock();
      if (e instanceof PhoneError && e.status === 401) this.set({ gate: "hidden", access: null });
      return null;
    }
  }

  // Another window wrote the shared answer.
  cacheChanged() {
    const cached = this.ports.cache?.read();
    if (cached && cached.at > this.state.accessAt) this.applyAccess(cached.v, cached.at);
  }

  async checkReason(): Promise<PhoneReason> {
    if (this.ports.userId && Date.now() - this.state.accessAt >= 60_000) {
      await Promise.race([this.refreshAccess(), sleep(2000)]);
    }
    return this.reason;
  }

  // Only a web address leaves for the browser, whatever the answer held.
  openVerify = () => {
    const url = this.state.verifyUrl;
    this.openUrl(url && /^https?:\/\//i.test(url) ? url : `${this.ports.webUrl}/org/phone`);
  };
  openRent = () => this.openUrl(`${this.ports.webUrl}/org/phone/numbers/rent`);
  private openUrl(url: string) {
    void this.ports.native?.openUrl(url).catch(() => undefined);
  }

  private rememberedFrom(): string | null {
    try {
      return this.ports.storage?.getItem(FROM_KEY + this.ports.userId) ?? null;
    } catch {
      return null;
    }
  }

  setFromId = (id: string) => this.set({ fromId: id });

  get fromNumbers(): PhoneNumberRecord[] {
    const choice = phoneNumbersChoice<PhoneNumberRecord>(this.state.access?.from_numbers);
    return choice.kind === "one" ? [choice.number] : choice.kind === "pick" ? choice.numbers : [];
  }

  // --- number entry ---

  setTab = (tab: PhoneState["tab"]) => this.set({ tab });

  setNumber = (text: string) => {
    const issue = this.state.issue?.kind === "soon" ? this.state.issue : null;
    this.set({ number: normalizeDialInput(text), issue });
  };

  press = (key: string) => this.setNumber(key === "0" && this.state.number === "" ? "+" : this.state.number + key);

  backspace = () => this.set({ number: this.state.number.slice(0, -1) });

  get match(): PhoneContact | null {
    return contactByNumber(this.state.contacts, this.state.number);
  }

  get langSuggestion(): string | null {
    const { theirs } = this.ports.langs();
    return suggestRemoteLang({ contactLang: this.match?.language ?? null, number: this.state.number, theirs });
  }

  toggleLangPick = () => this.set({ langPicked: !this.state.langPicked });

  clearIssue = () => this.set({ issue: null });

  // --- tariff ---

  private tariffFor(number: string) {
    const hit = this.tariffCache.get(number) ?? this.tariffCache.get(numberHead(number));
    return hit;
  }

  private watchTariff() {
    const { number, call } = this.state;
    clearTimeout(this.tariffTimer);
    if (!isDialable(number) || call) return void (this.state.tariff && this.set({ tariff: null }));
    const hit = this.tariffFor(number);
    if (hit !== undefined) return this.set({ tariff: hit === "invalid" ? null : hit });
    if (this.state.tariff) this.set({ tariff: null });
    const client = this.ports.client;
    if (!client) return;
    this.tariffTimer = setTimeout(() => {
      client.tariff(number).then(
        (t) => {
          this.tariffCache.set(number, t);
          if (t !== "invalid") this.tariffCache.set(numberHead(number), t);
          const now = this.state.number;
          if (now === number || numberHead(now) === numberHead(number))
            this.set({ tariff: t === "invalid" ? null : t });
        },
        () => undefined,
      );
    }, TARIFF_DELAY_MS);
  }

  // --- lists ---

  loadContacts = async () => {
    const client = this.ports.client;
    if (!client) return;
    this.set({ contactsState: "loading" });
    try {
      this.set({ contacts: await client.contacts(), contactsState: "ok" });
    } catch {
      this.set({ contactsState: "error" });
    }
  };

  loadRecent = async () => {
    const client = this.ports.client;
    if (!client) return;
    if (this.state.recentState !== "ok") this.set({ recentState: "loading" });
    try {
      const calls = await client.recent(30);
      this.set({ recent: calls.filter((c) => c.direction === "in" || c.direction === "out"), recentState: "ok" });
    } catch {
      this.set({ recentState: "error" });
    }
  };

  open = () => {
    this.set({ openSignal: this.state.openSignal + 1 });
    void this.refreshAccess();
    if (this.state.contactsState === "idle" || this.state.contactsState === "error") void this.loadContacts();
    void this.loadRecent();
  };

  // --- dialling ---

  private callActive() {
    const call = this.state.call;
    return call !== null && !isCallOver(call.status);
  }

  dial = async (options: { to?: string; contact?: PhoneContact | null } = {}) => {
    if (this.state.dialing || this.callActive()) return;
    const to = options.to !== undefined ? normalizeDialInput(options.to) : this.state.number;
    const unchanged = to === this.state.number;
    const contact = options.contact ?? contactByNumber(this.state.contacts, to);
    const { mine, theirs } = this.ports.langs();
    const suggestion = this.langSuggestion;
    const remoteLang = unchanged && this.state.langPicked && suggestion ? suggestion : theirs;
    this.set({ langPicked: false, number: to, issue: null });
    const client = this.ports.client;
    if (!client)
      return this.set({ issue: { code: "unauthorized", message: "", kind: "other", retryAfterS: null, etaS: null } });
    // Only a whole international number leaves the page.
    if (!isDialable(to))
      return this.set({
        issue: { code: "invalid_number", message: "", kind: "number", retryAfterS: null, etaS: null },
      });
    this.set({ dialing: true });
    const from = this.state.fromId;
    try {
      const answer = await client.dial({
        to,
        remote_lang: remoteLang,
        seller_lang: mine,
        ...(contact ? { contact_id: contact.id } : {}),
        ...(from ? { from } : {}),
      });
      this.dialed(answer, from, contact);
    } catch (e) {
      this.dialFailed(e);
    } finally {
      this.set({ dialing: false });
    }
  };

  private dialed(answer: Record<string, unknown>, from: string | null, contact: PhoneContact | null) {
    const call = callOf(answer.call);
    if (from) {
      try {
        this.ports.storage?.setItem(FROM_KEY + this.ports.userId, from);
      } catch {
        // remembered for this page only
      }
    }
    const quote = (answer.quote ?? {}) as { country?: unknown; kind?: unknown };
    this.ports.log("info", "phone.dial", answer.simulated === true ? "simulated" : "dialing", {
      country: typeof quote.country === "string" ? quote.country : null,
      kind: typeof quote.kind === "string" ? quote.kind : null,
    });
    this.set({
      callFrom: this.fromNumbers.find((n) => n.id === from) ?? null,
      soon: false,
      sentDigits: "",
      callContact: contact,
      call,
      now: Date.now(),
    });
    if (call) this.joinRoom(answer, call);
  }

  private dialFailed(e: unknown) {
    if (e instanceof PhoneError && e.code === "step_up_required") {
      this.ports.log("info", "phone.step_up");
      return this.set({ stepUp: true });
    }
    const issue = phoneIssueOf(e);
    const patch: Partial<PhoneState> = { issue };
    if (issue.kind === "soon") patch.soon = true;
    if (phoneUnavailableCodes.includes(issue.code)) patch.unavailableUntil = Date.now() + PHONE_UNAVAILABLE_WAIT_MS;
    this.set(patch);
    if (numberErrorCodes.includes(issue.code) || phoneAccessRefusalCodes.includes(issue.code))
      void this.refreshAccess();
    this.ports.log(issue.kind === "other" ? "warn" : "info", "phone.refused", issue.message, { code: issue.code });
  }

  // The call's sound runs through a room of its own. A call whose room does not start is hung
  // up, so no call goes on (and is billed) without its translation.
  private joinRoom(answer: Record<string, unknown>, call: PhoneCall) {
    const room = typeof answer.room === "string" ? answer.room : "";
    if (!this.ports.native || !room) return;
    const { mine, displayName } = this.ports.langs();
    this.set({ callRoom: room });
    const started = this.ports.engine.startSala({
      room,
      speaks: mine,
      hears: mine,
      displayName,
      role: "participant",
      callVoice: "original",
      owner: true,
    });
    this.roomStart = started.catch(() => undefined);
    started.catch((e: unknown) => {
      this.ports.log("warn", "phone.room_failed", e instanceof Error ? e.message : String(e), { call: call.id });
      if (this.state.call?.id === call.id) void this.hangup();
    });
  }

  confirmStepUp = async (verify: (code: string) => Promise<void>, code: string): Promise<string | null> => {
    try {
      await verify(code);
    } catch {
      return "mfa.err.code";
    }
    this.set({ stepUp: false });
    void this.dial();
    return null;
  };

  cancelStepUp = () => this.set({ stepUp: false });

  // --- incoming ---

  onOfferRow(row: Record<string, unknown>) {
    const offer = parsePhoneOffer(row);
    if (!offer || this.state.gate !== "allowed") return;
    const now = Date.now();
    if (isOfferLive(offer, now)) {
      if (this.callActive() && this.state.call?.id !== offer.call_id) return;
      this.ports.log("info", "phone.incoming", offer.number_label ?? "");
      this.set({
        incoming: offer,
        sentDigits: "",
        callContact: contactByNumber(this.state.contacts, offer.remote_e164 ?? ""),
        callFrom: null,
        call: callFromOffer(offer, now),
        callRoom: "",
      });
      this.armOfferTimer(offer.call_id, backendTime(offer.expires_at) + 1500);
    } else if (offer.status !== "accepted") {
      this.dropOffer(offer.call_id);
    }
  }

  // A timer delay past 2^31 ms fires at once, so a far expiry is waited for in steps.
  private armOfferTimer(callId: string, dropAt: number) {
    clearTimeout(this.offerTimer);
    const wait = Math.max(0, dropAt - Date.now());
    this.offerTimer = setTimeout(
      () => {
        if (wait > MAX_TIMER_MS) this.armOfferTimer(callId, dropAt);
        else if (!this.state.answering) this.dropOffer(callId);
      },
      Math.min(wait, MAX_TIMER_MS),
    );
  }

  private dropOffer(callId: string) {
    const { incoming, call } = this.state;
    if (incoming?.call_id !== callId) return;
    clearTimeout(this.offerTimer);
    const ringing = call?.id === callId && call.direction === "in" && call.status === "ringing";
    this.set({ incoming: null, ...(ringing ? { call: null, callContact: null } : {}) });
  }

  answer = async () => {
    const { incoming, answering } = this.state;
    const client = this.ports.client;
    if (!incoming || !client || answering) return;
    this.set({ answering: true });
    const { mine } = this.ports.langs();
    try {
      let answer: Record<string, unknown> | null = null;
      for (let attempt = 1; answer === null; attempt++) {
        try {
          answer = await client.answer(incoming.call_id, mine);
        } catch (e) {
          if (!(e instanceof PhoneError && e.code === "bridge_not_ready") || attempt >= 4) throw e;
          await sleep(BRIDGE_RETRY_MS);
        }
      }
      const call = callOf(answer.call);
      clearTimeout(this.offerTimer);
      this.set({ incoming: null, ...(call ? { call, now: Date.now() } : {}) });
      this.ports.log("info", "phone.answered");
      if (call) this.joinRoom(answer, call);
    } catch (e) {
      const issue = phoneIssueOf(e);
      this.ports.log("warn", "phone.answer_refused", issue.message, { code: issue.code });
      this.set({ answering: false });
      this.dropOffer(incoming.call_id);
      if (!["already_answered", "not_ringing", "offer_expired"].includes(issue.code)) this.set({ issue });
    } finally {
      this.set({ answering: false });
    }
  };

  decline = () => {
    const offer = this.state.incoming;
    if (!offer) return;
    this.dropOffer(offer.call_id);
    this.ports.log("info", "phone.decline");
    this.ports.client?.reject(offer.call_id).catch((e: unknown) => {
      this.ports.log("warn", "phone.decline_failed", phoneIssueOf(e).message);
    });
  };

  // --- the call ---

  hangup = async () => {
    const call = this.state.call;
    if (!call) return;
    if (this.state.incoming && call.direction === "in" && call.status === "ringing") return this.decline();
    if (isCallSetup(call.status)) this.set({ cancelled: call.id });
    await this.leaveRoom(call);
    const client = this.ports.client;
    const endLocally = () =>
      this.set({
        call: {
          ...call,
          status: call.status === "answered" ? "ended" : "no_answer",
          ended_at: new Date().toISOString(),
        },
      });
    if (!client) return endLocally();
    try {
      const ended = await client.hangup(call.id);
      const current = this.state.call;
      if (ended && current?.id === call.id) this.set({ call: preferNewerCall(current, { ...current, ...ended }) });
    } catch (e) {
      this.ports.log("warn", "phone.hangup_failed", phoneIssueOf(e).message);
      if (this.state.call?.id === call.id) endLocally();
    }
  };

  private async leaveRoom(call: PhoneCall) {
    const room = this.state.callRoom;
    if (!room || call.id !== this.state.call?.id) return;
    this.set({ callRoom: "" });
    // A start still under way would open the session after the stop: it ends first.
    await this.roomStart;
    if (this.ports.engine.room() === room) await this.ports.engine.leaveSala().catch(() => undefined);
  }

  private onCallRow(row: Record<string, unknown>) {
    const current = this.state.call;
    if (!current) return;
    this.set({ call: preferNewerCall(current, mergeCallRow(row, current)) });
  }

  private stopCallWatch() {
    for (const stop of this.callStops.splice(0)) stop();
    this.watchedCall = "";
  }

  // The call's row: realtime updates while it lasts, and polling at its status' pace.
  private watchCall() {
    const call = this.state.call;
    const key = call && !(call.direction === "in" && call.status === "ringing" && this.state.incoming) ? call.id : "";
    const pace = call ? callPollInterval(call.status) : null;
    const watchKey = key && pace !== null ? `${key}|${pace}` : "";
    if (watchKey === this.watchedCall) return;
    this.stopCallWatch();
    if (!watchKey || !call) return;
    this.watchedCall = watchKey;
    const { realtime, client } = this.ports;
    if (realtime) this.callStops.push(realtime.watchCall(call.id, (row) => this.onCallRow(row)));
    if (client && pace !== null) {
      const id = setInterval(() => {
        client.get(call.id).then(
          (row) => row && this.onCallRow(row as unknown as Record<string, unknown>),
          () => undefined,
        );
      }, pace);
      this.callStops.push(() => clearInterval(id));
    }
    const clock = setInterval(() => this.set({ now: Date.now() }), 1000);
    this.callStops.push(() => clearInterval(clock));
  }

  private afterChange() {
    const call = this.state.call;
    this.watchCall();
    const phase = call ? `${call.id}|${callPhase(call.status)}` : "";
    this.tones();
    if (phase === this.lastPhase) return;
    const previous = this.lastPhase;
    this.lastPhase = phase;
    if (call && previous.split("|")[0] !== call.id) {
      this.state = { ...this.state, muted: false, rec: REC_IDLE };
    }
    if (call && isCallOver(call.status)) this.ended(call);
    this.recordingWatch();
  }

  private ended(call: PhoneCall) {
    this.ports.log("info", "phone.end", call.status, { reason: call.end_reason ?? "", talk_s: call.talk_s ?? 0 });
    void this.leaveRoom(call);
    void this.loadRecent();
  }

  private tones() {
    const { call, incoming, answering } = this.state;
    const { tones } = this.ports;
    if (call && call.direction === "in" && call.status === "ringing" && incoming && !answering) tones.ring();
    else if (call && isCallSetup(call.status) && !(call.direction === "in" && call.status === "ringing"))
      tones.ringBack();
    else tones.stop();
  }

  // --- mute ---

  toggleMute = () => this.set({ muted: !this.state.muted });

  // Called when the engine's microphone state or the call changes.
  syncMute() {
    const { call, muted } = this.state;
    const native = this.ports.native;
    if (!call || callPhase(call.status) !== "talking" || !native) return;
    const { micMuted, running } = this.ports.engine;
    if (running() && muted !== micMuted()) {
      native.setMicMuted(muted).catch((e: unknown) => this.ports.log("warn", "phone.mute_failed", String(e)));
    }
  }

  // --- recording ---

  private recTimer: ReturnType<typeof setInterval> | undefined;

  private recordingWatch() {
    clearInterval(this.recTimer);
    const call = this.state.call;
    if (!call || callPhase(call.status) !== "talking" || !this.ports.client) return;
    const ask = () => {
      if (this.state.rec.busy) return;
      this.ports.client?.recording(call.id).then(
        (r) => {
          if (!r || this.state.rec.busy || this.state.call?.id !== call.id) return;
          const status = typeof r.status === "string" ? r.status : "";
          const on = r.active === true && status !== "stopping";
          this.set({ rec: { ...this.state.rec, available: r.available !== false, on } });
        },
        () => undefined,
      );
    };
    ask();
    this.recTimer = setInterval(ask, 15_000);
  }

  toggleRec = async () => {
    const { call, rec } = this.state;
    const client = this.ports.client;
    if (!call || !client || rec.busy) return;
    this.set({ rec: { ...rec, busy: true, issue: null } });
    try {
      await client.setRecording(call.id, rec.on ? "stop" : "start");
      this.set({ rec: { ...this.state.rec, busy: false, on: !rec.on } });
    } catch (e) {
      const issue = phoneIssueOf(e);
      this.ports.log("warn", "phone.rec_failed", issue.message, { code: issue.code });
      this.set({
        rec: { ...this.state.rec, busy: false, issue: issue.code === "no_balance" ? "noMinutes" : "failed" },
      });
    }
  };

  // --- key tones ---

  dtmf = (key: string) => {
    const call = this.state.call;
    if (!call || call.status !== "answered" || !/^[0-9*#]$/.test(key)) return;
    this.pendingDigits += key;
    this.set({ sentDigits: (this.state.sentDigits + key).slice(-24) });
    clearTimeout(this.dtmfTimer);
    this.dtmfTimer = setTimeout(() => {
      const digits = this.pendingDigits;
      this.pendingDigits = "";
      this.ports.client?.dtmf(call.id, digits).catch((e: unknown) => {
        this.ports.log("warn", "phone.dtmf_failed", phoneIssueOf(e).message);
      });
    }, DTMF_BATCH_MS);
  };

  // --- after the call ---

  dismiss = () => {
    const call = this.state.call;
    if (call && !isCallOver(call.status)) return;
    this.set({ call: null, callContact: null, sentDigits: "", callRoom: "", cancelled: "" });
  };

  saveContact = async (name: string, company: string, language: string): Promise<boolean> => {
    const { call } = this.state;
    const client = this.ports.client;
    if (!call || !client) return false;
    try {
      const contact = await client.saveContact({
        name: name.trim(),
        company: company.trim() || null,
        phone: call.remote_e164,
        ...(language && language !== "auto" ? { language } : {}),
      });
      if (!contact) return false;
      this.set({
        contacts: [contact, ...this.state.contacts.filter((c) => c.id !== contact.id)],
        callContact: contact,
      });
      return true;
    } catch (e) {
      this.ports.log("warn", "phone.contact_failed", phoneIssueOf(e).message);
      return false;
    }
  };
}
