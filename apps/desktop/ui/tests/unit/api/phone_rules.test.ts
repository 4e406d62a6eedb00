import { describe, expect, it } from "vitest";
import type { PhoneAccess, PhoneCall, PhoneContact } from "../../../src/api/phone";
import {
  backendTime,
  callElapsed,
  callEndingSoon,
  callEndKind,
  callFromOffer,
  callPhase,
  callPollInterval,
  callTotals,
  contactOfCall,
  countryOfNumber,
  dialPlan,
  filterContacts,
  formatCallClock,
  formatPhoneNumber,
  groupCallsByDay,
  isDialable,
  isOfferLive,
  mergeCallRow,
  normalizeDialInput,
  numberHead,
  phoneErrorKey,
  phoneNumbersChoice,
  phoneUiState,
  pickNumberId,
  preferNewerCall,
  suggestRemoteLang,
  tariffFromList,
} from "../../../src/api/phoneRules";

const call = (over: Partial<PhoneCall> = {}): PhoneCall => ({
  ...callFromOffer({ id: "o", call_id: "c1", status: "offered", expires_at: "" } as never, 0),
  ...over,
});

describe("numbers", () => {
  it("the dial plan keeps its twelve rows in order", () => {
    expect(dialPlan.map((r) => `${r.code} ${r.country} ${r.lang}`)).toEqual([
      "1 US en",
      "55 BR pt",
      "52 MX es",
      "44 GB en",
      "34 ES es",
      "351 PT pt",
      "49 DE de",
      "33 FR fr",
      "39 IT it",
      "81 JP ja",
      "86 CN zh",
      "90 TR tr",
    ]);
  });

  it("normalise typed input", () => {
    const cases: [string, string][] = [
      [" 0055 (11) 98765-4321 ", "+5511987654321"],
      ["(11) 98765-4321", "11987654321"],
      ["+11 98765", "+1198765"],
      ["+" + "9".repeat(25), "+" + "9".repeat(18)],
      ["", ""],
    ];
    for (const [input, out] of cases) expect(normalizeDialInput(input)).toBe(out);
    expect([
      isDialable("+12345678"),
      isDialable("+1234567"),
      isDialable("12345678"),
      isDialable("+1".repeat(9)),
    ]).toEqual([true, false, false, false]);
  });

  it("find the country by the longest dial code and format by it", () => {
    expect(countryOfNumber("+351912345678")).toEqual({ country: "PT", lang: "pt" });
    expect(countryOfNumber("+3521234")).toBeNull();
    expect(countryOfNumber("351912")).toBeNull();
    const cases: [string, string][] = [
      ["+5511987654321", "+55 11 98765-4321"],
      ["+551187654321", "+55 11 8765-4321"],
      ["+55119876", "+55 11 9876"],
      ["+5511", "+55 11"],
      ["+12125551234", "+1 (212) 555-1234"],
      ["+1212555", "+1 (212) 555"],
      ["+1212", "+1 212"],
      ["+1", "+1"],
      ["+4930123456789", "+49 301 2345 6789"],
      ["+33123456", "+33 123456"],
      ["+331234567", "+33 123 4567"],
      ["+7123", "+7123"],
    ];
    for (const [n, out] of cases) expect(formatPhoneNumber(n)).toBe(out);
    expect(numberHead("+5511987654321")).toBe("+551198");
    expect(numberHead("+7999123")).toBe("+799912");
  });

  it("read a tariff list for the number's country", () => {
    expect(tariffFromList("US:1 | br:1,5", "+5511987654321")).toEqual({ country: "BR", allowed: true, factor: 1.5 });
    expect(tariffFromList("US:1,BR:0", "+5511987654321")).toEqual({ country: "BR", allowed: false, factor: 0 });
    expect(tariffFromList("US:1", "+5511987654321")).toBeNull();
    expect(tariffFromList("BR:1", "+7999")).toBeNull();
  });

  it("suggest the other side's language and search contacts", () => {
    expect(suggestRemoteLang({ number: "+5511987654321", theirs: "en" })).toBe("pt");
    expect(suggestRemoteLang({ number: "+5511987654321", theirs: "pt-BR" })).toBeNull();
    expect(suggestRemoteLang({ contactLang: "fr", number: "+5511987654321", theirs: "auto" })).toBeNull();
    expect(suggestRemoteLang({ contactLang: "fr", number: "+5511987654321", theirs: "en" })).toBe("fr");
    const contacts = [
      { id: "1", name: "José Álvares", company: "Açaí Ltda", e164: "+5511987654321" },
      { id: "2", name: "Mia", company: null, e164: "+4930123456" },
    ] as PhoneContact[];
    const names = (q: string) => filterContacts(contacts, q).map((c) => c.name);
    expect(names("jose")).toEqual(["José Álvares"]);
    expect(names("acai")).toEqual(["José Álvares"]);
    expect(names("  ")).toEqual(["José Álvares", "Mia"]);
    expect(names("30 12")).toEqual(["Mia"]);
    expect(names("3")).toEqual([]);
  });

  it("find a call's contact by id or number, never by an empty number", () => {
    const contacts = [
      { id: "k0", name: "No number", company: null, e164: "" },
      { id: "k1", name: "Bia", company: null, e164: "+5511987654321" },
    ] as PhoneContact[];
    const cases: [string | null, string, string | null][] = [
      [null, "", null],
      [null, "+5511987654321", "k1"],
      ["k0", "", "k0"],
      ["gone", "+5511987654321", "k1"],
      [null, "+14155550000", null],
    ];
    for (const [contact_id, remote_e164, id] of cases)
      expect([contact_id, remote_e164, contactOfCall(contacts, { contact_id, remote_e164 })?.id ?? null]).toEqual([
        contact_id,
        remote_e164,
        id,
      ]);
  });

  it("choose the calling number", () => {
    expect(phoneNumbersChoice(undefined)).toEqual({ kind: "none" });
    expect(phoneNumbersChoice([])).toEqual({ kind: "rent" });
    expect(phoneNumbersChoice([{ id: "a" }])).toEqual({ kind: "one", number: { id: "a" } });
    const list = [{ id: "a" }, { id: "b", selected: true }];
    expect([pickNumberId(list, "a"), pickNumberId(list, "zz"), pickNumberId([{ id: "x" }], null)]).toEqual([
      "a",
      "b",
      "x",
    ]);
    expect(pickNumberId([], "a")).toBeNull();
  });
});

describe("calls", () => {
  it("offers live until a second past their expiry", () => {
    const at = Date.parse("2026-03-01T10:00:00Z");
    const offer = { id: "o", call_id: "c", status: "offered", expires_at: "2026-03-01T10:00:00Z" } as never;
    expect(isOfferLive(offer, at + 500)).toBe(true);
    expect(isOfferLive(offer, at + 1500)).toBe(false);
    expect(isOfferLive({ ...(offer as object), status: "accepted" } as never, at)).toBe(false);
  });

  it("read backend times without a zone as UTC, whatever the machine's zone", () => {
    const zone = process.env.TZ;
    process.env.TZ = "Europe/Berlin";
    try {
      const utc = Date.parse("2026-03-01T10:00:00Z");
      for (const iso of ["2026-03-01T10:00:00", "2026-03-01 10:00:00", "2026-03-01T10:00:00.000"])
        expect([iso, backendTime(iso)]).toEqual([iso, utc]);
      expect(backendTime("2026-03-01T11:00:00+01:00")).toBe(utc);
      expect(backendTime("2026-03-01T10:00:00+0000")).toBe(utc);
      expect(backendTime("")).toBeNaN();
      const offer = { id: "o", call_id: "c", status: "offered", expires_at: "2026-03-01T10:00:00" } as never;
      expect(isOfferLive(offer, utc - 30_000)).toBe(true);
    } finally {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    }
  });

  it("take from a realtime row only fields of the right type", () => {
    const talking = call({ status: "answered", answered_at: "2026-01-01T00:00:00Z", max_s: 600 });
    const bad = mergeCallRow(
      { id: "c1", status: "answered", max_s: "abc", talk_s: Infinity, answered_at: 5, end_reason: {} },
      talking,
    );
    expect(bad).toEqual(talking);
    expect(callEndingSoon(bad, Date.parse("2026-01-01T00:09:00Z"))).toBe(60);
    const good = mergeCallRow({ id: "c1", status: "ended", max_s: null, sip_status: 486, end_reason: "busy" }, talking);
    expect(good).toMatchObject({ status: "ended", max_s: null, sip_status: 486, end_reason: "busy" });
  });

  it("keep the furthest status when updates race", () => {
    const answered = call({ status: "answered", answered_at: "2026-01-01T00:00:00Z" });
    const ringing = mergeCallRow({ id: "c1", status: "ringing" }, answered);
    expect(preferNewerCall(answered, ringing)).toBe(answered);
    const ended = mergeCallRow({ id: "c1", status: "ended", talk_s: 61 }, answered);
    expect(preferNewerCall(answered, ended)).toMatchObject({
      status: "ended",
      talk_s: 61,
      answered_at: answered.answered_at,
    });
    expect(mergeCallRow({ id: "other", status: "ended" }, answered)).toBe(answered);
    expect(preferNewerCall(answered, call({ id: "c2", status: "dialing" })).id).toBe("c2");
  });

  it("phases, polling and end kinds", () => {
    const rows: [string, string, number | null, string | null][] = [
      ["created", "calling", 1000, null],
      ["dialing", "calling", 1000, null],
      ["ringing", "ringing", 1000, null],
      ["answered", "talking", 5000, null],
      ["ended", "ended", null, null],
      ["busy", "not_completed", null, "busy"],
      ["rejected", "not_completed", null, "busy"],
      ["missed", "not_completed", null, "no_answer"],
      ["voicemail", "not_completed", null, "voicemail"],
      ["blocked", "not_completed", null, "failed"],
    ];
    for (const [status, phase, poll, end] of rows)
      expect([callPhase(status), callPollInterval(status), callEndKind(status)]).toEqual([phase, poll, end]);
  });

  it("clocks and totals", () => {
    const t0 = Date.parse("2026-01-01T00:00:00Z");
    const talking = call({ status: "answered", answered_at: "2026-01-01T00:00:00Z", max_s: 600 });
    expect(callEndingSoon(talking, t0 + 479_000)).toBeNull();
    expect(callEndingSoon(talking, t0 + 480_000)).toBe(120);
    expect(callEndingSoon(talking, t0 + 900_000)).toBe(0);
    expect(callElapsed(talking, t0 + 65_400)).toBe(65);
    expect(callElapsed(call({ created_at: "x" }), t0)).toBe(0);
    expect(formatCallClock(65)).toBe("01:05");
    const ended = { ...talking, status: "ended", ended_at: "2026-01-01T00:01:01Z" };
    expect(callTotals(ended)).toEqual({ talk: 61, billed: 61, minutes: 2 });
    expect(callTotals({ ...ended, billed_s: 0 })).toEqual({ talk: 61, billed: 0, minutes: 0 });
  });

  it("groups by day, newest first, without blocked calls", () => {
    const now = new Date(2026, 4, 10, 12, 0).getTime();
    const at = (d: number, h: number) => new Date(2026, 4, d, h).toISOString();
    const calls = [
      call({ id: "y", created_at: at(9, 9) }),
      call({ id: "t", created_at: at(10, 8) }),
      call({ id: "b", status: "blocked", created_at: at(10, 9) }),
      call({ id: "o", created_at: at(1, 9) }),
    ];
    expect(groupCallsByDay(calls, now).map((g) => [g.day, g.calls.map((c) => c.id)])).toEqual([
      ["today", ["t"]],
      ["yesterday", ["y"]],
      ["older", ["o"]],
    ]);
  });
});

describe("access and errors", () => {
  const access = (over: Partial<PhoneAccess>): PhoneAccess => ({
    ui: "allowed",
    allowed: true,
    code: null,
    message: null,
    kyc: null,
    verify_url: null,
    team_view: false,
    service_ok: true,
    service_code: null,
    ...over,
  });

  it("reads the panel's state", () => {
    const rows: [PhoneAccess | null, boolean, string][] = [
      [null, false, "hidden"],
      [access({ ui: "verify", kyc: "in_review" }), false, "review"],
      [access({ ui: "verify" }), false, "verify"],
      [access({ service_ok: false, service_code: "kill_switch" }), false, "paused"],
      [access({ service_ok: false, service_code: "number_required" }), false, "dial"],
      [access({ service_ok: false }), false, "soon"],
      [access({}), true, "soon"],
      [access({}), false, "dial"],
      [access({ ui: "blocked", code: "phone_not_in_plan" }), false, "plan"],
      [access({ ui: "blocked", code: "org_not_verified" }), false, "personal"],
      [access({ ui: "blocked", code: "org_not_verified", kyc: "rejected" }), false, "not_allowed"],
    ];
    for (const [a, busy, out] of rows) expect(phoneUiState(a, busy)).toBe(out);
  });

  it("maps codes to texts", () => {
    expect(phoneErrorKey("number_not_member")).toBe("phone.error.number_not_member");
    expect(phoneErrorKey("kill_switch")).toBe("phone.error.kill_switch");
    expect(phoneErrorKey("http_500")).toBe("phone.error.generic");
  });
});
