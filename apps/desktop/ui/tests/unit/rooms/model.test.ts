import { describe, expect, it } from "vitest";
import {
  applySpeaking,
  applyVoiceState,
  callVoiceStep,
  capText,
  decideSalaLink,
  emptyBook,
  entryFromLink,
  entryFromParams,
  expirePartials,
  initialCallVoice,
  minutesAhead,
  parseRoomCode,
  parseRoster,
  readSalaLink,
  reduceCaptions,
  roomUsage,
  roomWebLink,
  type CallVoiceAuto,
  type CaptionBook,
  type Roster,
  type SalaLink,
} from "../../../src/rooms/model";
import { readServerMessage as read } from "../../../src/state/messages";

describe("room codes", () => {
  it.each([
    ["tolvera://sala/abc-defg-hij?hear=pt-PT", { room: "abc-defg-hij", hear: "" }],
    ["tolvera://sala/abc-defg-hij?hear=es", { room: "abc-defg-hij", hear: "es" }],
    ["TOLVERA://SALA/abc-defg-hij/", { room: "abc-defg-hij", hear: "" }],
    ["https://x/s/abcd", { room: "abcd", hear: "" }],
    ["https://x/s/abcd/extra", { room: "abcd", hear: "" }],
    ["https://x/rooms/abcd-efgh?x=1&hear=FR", { room: "abcd-efgh", hear: "fr" }],
    ["  abcd-efgh  ", { room: "abcd-efgh", hear: "" }],
    ["abc", null],
    ["", null],
    ["   ", null],
    ["https://x/s/", null],
    ["abcd efgh", null],
    ["tolvera://sala/../../etc", null],
    ["a".repeat(65), null],
  ])("%s", (text, expected) => {
    expect(parseRoomCode(text)).toEqual(expected);
  });
});

describe("received room links", () => {
  const link = (room: string, extra: Partial<SalaLink> = {}): SalaLink => ({
    room,
    hear: "",
    speak: "",
    go: false,
    invalid: false,
    ...extra,
  });
  it.each<[string, SalaLink, { running: boolean; currentRoom: string; signedIn: boolean }, string]>([
    [
      "invalid opens the entry",
      link("", { invalid: true }),
      { running: true, currentRoom: "", signedIn: true },
      "open",
    ],
    [
      "running the same room is ignored",
      link("abcd-efgh"),
      { running: true, currentRoom: "abcd-efgh", signedIn: true },
      "ignore",
    ],
    [
      "running another room asks",
      link("abcd-efgh"),
      { running: true, currentRoom: "zzzz-yyyy", signedIn: true },
      "ask",
    ],
    [
      "go while signed in opens the meeting",
      link("abcd-efgh", { go: true }),
      { running: false, currentRoom: "", signedIn: true },
      "meeting",
    ],
    [
      "go while signed out opens the entry",
      link("abcd-efgh", { go: true }),
      { running: false, currentRoom: "", signedIn: false },
      "open",
    ],
    ["plain link opens the entry", link("abcd-efgh"), { running: false, currentRoom: "", signedIn: true }, "open"],
  ])("%s", (_, l, now, action) => {
    expect(decideSalaLink(l, now)).toBe(action);
  });

  it("a link whose room is not a code is invalid before anything is asked of the server", () => {
    expect(readSalaLink({ room: "../api/x", go: true })).toMatchObject({ invalid: true });
    expect(entryFromLink(readSalaLink({ room: "../api/x", hear: "es" })!)).toEqual({
      kind: "call",
      mode: "join",
      room: "",
      hear: "es",
      speak: "",
      invalid: true,
    });
    expect(readSalaLink({ room: "abcd-efgh", hear: "pt-PT; drop" })).toEqual({
      room: "abcd-efgh",
      hear: "",
      speak: "",
      go: false,
      invalid: false,
    });
  });

  it("entries from parameters take only exact values", () => {
    expect(entryFromParams(undefined)).toEqual({
      kind: "meeting",
      mode: "create",
      room: "",
      hear: "",
      speak: "",
      invalid: false,
    });
    expect(entryFromParams({ kind: "call", mode: "join", invalid: true })).toMatchObject({
      kind: "call",
      mode: "join",
      invalid: true,
    });
    expect(entryFromParams({ kind: "CALL", mode: "joined", invalid: "true", room: 5 })).toMatchObject({
      kind: "meeting",
      mode: "create",
      invalid: false,
      room: "",
    });
  });

  it.each([
    ["", "https://rooms.tolvera.com/abcd"],
    ["https://app.tolvera.com/", "https://rooms.tolvera.com/abcd"],
    ["http://app.tolvera.com", "http://app.tolvera.com/rooms/abcd"],
    ["https://tolvera.com.evil.net", "https://tolvera.com.evil.net/rooms/abcd"],
    ["https://web.example.org//", "https://web.example.org/rooms/abcd"],
  ])("web link from %s", (web, expected) => {
    expect(roomWebLink(web, "abcd")).toBe(expected);
  });
});

describe("captions", () => {
  const reduce = (messages: unknown[], start: CaptionBook = emptyBook(), at = 1000) =>
    messages.reduce<CaptionBook>((b, m) => reduceCaptions(b, read(m), at), start);

  it("a translation before its own final becomes an own final; the later final keeps it", () => {
    const book = reduce([
      { type: "caption_tr", seq: 4, src: "olá", src_lang: "pt", lang: "en", text: "hello", speaker: "me" },
      {
        type: "caption",
        speaker: "me",
        seq: 4,
        final: true,
        self: true,
        lang: "pt",
        src_lang: "pt",
        text: "olá a todos",
      },
    ]);
    expect(book.finals).toHaveLength(1);
    expect(book.finals[0]).toMatchObject({ key: "4-pt", self: true, text: "olá a todos", tr: { en: "hello" } });
    const more = reduce([{ type: "caption_tr", seq: 4, translations: { es: "hola", fr: " " } }], book);
    expect(more.finals[0].tr).toEqual({ en: "hello", es: "hola" });
  });

  it("a blank partial keeps the previous one; a final removes the speaker's partial", () => {
    const book = reduce([
      { type: "caption", speaker: "ana", text: "bom", src_lang: "pt" },
      { type: "caption", speaker: "ana", text: "  " },
    ]);
    expect(book.partials.ana).toMatchObject({ key: "p-ana", text: "bom", lang: "pt" });
    const after = reduce([{ type: "caption", speaker: "ana", final: true, seq: 1, lang: "en", text: "good" }], book);
    expect(after.partials).toEqual({});
    expect(after.finals[0].src).toBe("good");
  });

  it("a partial older than 6 s goes at the next sweep; a young one stays", () => {
    const book = reduceCaptions(emptyBook(), read({ type: "caption", speaker: "ana", text: "a" }), 0);
    expect(expirePartials(book, 6_000)).toBe(book);
    expect(expirePartials(book, 6_001).partials).toEqual({});
  });

  it("keeps at most 60 finals and ignores messages without a text speaker", () => {
    const many = Array.from({ length: 70 }, (_, i) => ({
      type: "caption",
      speaker: "b",
      final: true,
      seq: i,
      lang: "en",
      text: `t${i}`,
    }));
    const book = reduce([...many, { type: "caption", speaker: 3, text: "x" }, { type: "other" }]);
    expect(book.finals).toHaveLength(60);
    expect(book.finals[0].text).toBe("t69");
  });

  it("names of speakers are plain and bounded", () => {
    const book = reduce([{ type: "caption", speaker: "x", text: "hi", display_name: `<b>${"n".repeat(200)}\u202e` }]);
    expect(book.partials.x.name.length).toBeLessThanOrEqual(60);
    expect(book.partials.x.name).not.toContain("\u202e");
  });
});

describe("roster", () => {
  const message = {
    type: "roster",
    langs: ["de", 3],
    listeners: 2,
    participants: [
      {
        participant_id: "a",
        display_name: "Ana Lima",
        speaks: "pt",
        hears: "en",
        owner: true,
        voice_state: "capturing",
      },
      { participant_id: 7 },
      { participant_id: "g_1", role: "listener", hears: "es", voice_state: "bogus" },
    ],
  };

  it("drops people without a text id and reads voices", () => {
    const roster = parseRoster(message);
    expect(roster.participants.map((p) => p.id)).toEqual(["a", "g_1"]);
    expect(roster.participants[0].voice).toEqual({ state: "capturing", progressS: 0, needS: 30 });
    expect(roster.participants[1]).toMatchObject({ role: "listener", speaks: null, voice: null });
    expect(roster.langs).toEqual(["de"]);
    expect(parseRoster({ type: "speaking" })).toEqual({ participants: [], langs: [], listeners: 0 });
  });

  it("speaking and voice updates touch only the named person", () => {
    let roster = parseRoster(message);
    roster = applySpeaking(roster, read({ type: "speaking", participant_id: "a", speaking: true }));
    roster = applyVoiceState(
      roster,
      read({ type: "voice_state", participant: "a", state: "capturing", progress_s: 12, need_s: -1 }),
    );
    expect(roster.participants[0]).toMatchObject({
      speaking: true,
      voice: { state: "capturing", progressS: 12, needS: 30 },
    });
    expect(applySpeaking(roster, read({ type: "speaking", participant_id: "nobody", speaking: true }))).toBe(roster);
  });
});

describe("usage and minutes", () => {
  const person = (
    id: string,
    speaks: string | null,
    hears: string,
    role: "participant" | "listener" = "participant",
  ) => ({ id, name: id, role, speaks, hears, owner: false, speaking: false, muted: false, agent: false, voice: null });
  const roster = (participants: ReturnType<typeof person>[], listeners = 0, langs: string[] = []): Roster => ({
    participants,
    langs,
    listeners,
  });

  it.each<[string, Roster, number]>([
    ["one participant, no listeners, several languages", roster([person("a", "pt", "en")], 0, ["de"]), 0],
    ["two people, two languages", roster([person("a", "pt", "en"), person("b", "en", "pt")]), 1],
    ["one participant and a link listener", roster([person("a", "pt", "pt")], 1, ["es"]), 1],
    ["auto speech does not count", roster([person("a", "auto", "en"), person("b", "en", "en")]), 0],
    ["a listener's speech does not count", roster([person("a", "pt", "pt"), person("b", "fr", "pt", "listener")]), 0],
  ])("rate: %s", (_, r, rate) => {
    expect(roomUsage(null, r).rate).toBe(rate);
  });

  it("used time sums the numeric charges", () => {
    const stats = read({ type: "stats", billing: { charged_s: { a: 30, b: 12.5, c: "9" } } });
    expect(roomUsage(stats.type === "stats" ? stats : null, roster([])).usedS).toBe(42.5);
  });

  it.each<[number | null, number, unknown]>([
    [1800, 2, { level: "ok", minutes: 15 }],
    [1740, 2, { level: "low", minutes: 14 }],
    [0, 0, { level: "empty", minutes: 0 }],
    [100, 0, { level: "ok", minutes: null }],
    [null, 3, { level: "ok", minutes: null }],
  ])("minutesAhead(%s, %s)", (left, rate, expected) => {
    expect(minutesAhead(left, rate)).toEqual(expected);
  });
});

describe("automatic call voice", () => {
  const run = (
    from: CallVoiceAuto,
    start: number,
    end: number,
    input: { callSpeech: boolean; someoneSpeaking: boolean },
  ) => {
    let state = from;
    for (let now = start; now <= end; now += 500)
      state = callVoiceStep(state, { now, roomVoicePlaying: false, ...input });
    return state;
  };

  it("call speech with nobody in the room speaking turns translated after 2 s", () => {
    const quiet = { callSpeech: true, someoneSpeaking: false };
    expect(run(initialCallVoice(0), 0, 1_500, quiet)).toMatchObject({ reason: "default", unownedSince: 0 });
    expect(run(initialCallVoice(0), 0, 2_000, quiet)).toMatchObject({ mode: "translated", reason: "unowned" });
  });

  it("owned call speech for 120 s turns original; a speaker's trailing second still counts as owned", () => {
    const owned = run(initialCallVoice(0), 0, 119_500, { callSpeech: true, someoneSpeaking: true });
    expect(owned.mode).toBe("translated");
    const after = callVoiceStep(owned, {
      now: 120_000,
      callSpeech: true,
      someoneSpeaking: false,
      roomVoicePlaying: false,
    });
    expect(after).toMatchObject({ mode: "original", reason: "default" });
  });
});

it("capText removes control and direction characters and bounds the length", () => {
  expect(capText("a\u0000b\u202ec")).toBe("a b c");
  expect(Array.from(capText("😀".repeat(100), 10))).toHaveLength(10);
  expect(capText(42)).toBe("");
});
