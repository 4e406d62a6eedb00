import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { emptyBook, reduceCaptions, type RosterPerson } from "../../../src/rooms/model";
import { readServerMessage } from "../../../src/state/messages";
import type { SalaSession } from "../../../src/rooms/useSala";
import { InRoomView, KnockCard, PeopleList } from "../../../src/rooms/views";

const noop = async () => undefined;
const person = (id: string, extra: Partial<RosterPerson> = {}): RosterPerson => ({
  id,
  name: `${id} Person`,
  role: "participant",
  speaks: "pt",
  hears: "en",
  owner: false,
  speaking: false,
  muted: false,
  agent: false,
  voice: null,
  ...extra,
});

function session(extra: Partial<SalaSession> = {}): SalaSession {
  return {
    roster: { participants: [], langs: [], listeners: 0 },
    captions: emptyBook(),
    ready: null,
    stats: null,
    paused: false,
    knocks: [],
    entry: null,
    switchTo: null,
    busy: false,
    error: null,
    waitingSince: null,
    inviteOpen: false,
    active: true,
    state: { room: "abcd-efgh", participantId: "me", hears: "en", owner: true },
    join: null,
    conn: "ready",
    voiceForOthers: false,
    voiceOriginal: false,
    confirmSwitch: noop,
    cancelSwitch: () => undefined,
    openEntry: () => undefined,
    closeEntry: () => undefined,
    create: noop,
    enter: noop,
    setHears: noop,
    leave: noop,
    admit: noop,
    deny: noop,
    dismissPaused: () => undefined,
    setInviteOpen: () => undefined,
    ...extra,
  };
}

const count = (html: string, attr: string) => html.split(attr).length - 1;

describe("in-room card", () => {
  it.each([
    [3, 3, null],
    [4, 2, "+2"],
    [12, 2, "+10"],
  ])("%i people: %i chips and %s", (n, chips, more) => {
    const participants = Array.from({ length: n }, (_, i) => person(i === 0 ? "me" : `p${i}`));
    const html = renderToStaticMarkup(
      <InRoomView sala={session({ roster: { participants, langs: [], listeners: 0 } })} />,
    );
    expect(count(html, "data-room-chip")).toBe(chips);
    if (more) expect(html).toMatch(new RegExp(`data-room-more[^>]*>\\${more}<`));
    else expect(html).not.toContain("data-room-more");
  });

  it.each([
    ["waiting 9 minutes", 540_000, false],
    ["waiting 10 minutes", 600_000, true],
  ])("%s: long-wait question %s", (_, waited, shown) => {
    const html = renderToStaticMarkup(<InRoomView sala={session({ waitingSince: Date.now() - waited })} />);
    expect(html).toContain("data-waiting");
    expect(html.includes("data-long-wait")).toBe(shown);
  });

  it.each<[string, number | null, number, string | null]>([
    ["one person, balance left", 60, 1, null],
    ["one person, empty balance", 0, 1, "empty"],
    ["two languages, 14 minutes ahead", 840, 2, "low"],
    ["two languages, 15 minutes ahead", 900, 2, null],
  ])("owner banner: %s", (_, left, people, banner) => {
    const participants = [
      person("me", { speaks: "pt", hears: "pt" }),
      person("b", { speaks: "en", hears: "en" }),
    ].slice(0, people);
    const html = renderToStaticMarkup(
      <InRoomView sala={session({ roster: { participants, langs: [], listeners: 0 } })} minutesLeftS={left} />,
    );
    expect(html.match(/data-minutes-banner="(\w+)"/)?.[1] ?? null).toBe(banner);
  });

  it("captions of others are text, never markup", () => {
    const captions = reduceCaptions(
      emptyBook(),
      readServerMessage({
        type: "caption",
        speaker: "x",
        final: true,
        seq: 1,
        lang: "en",
        text: "<img src=x onerror=alert(1)>",
        display_name: "<b>Eve</b>",
      }),
      1,
    );
    const html = renderToStaticMarkup(<InRoomView sala={session({ captions })} />);
    expect(html).not.toContain("<img src=x");
    expect(html).not.toContain("<b>Eve");
    expect(html).toContain("&lt;img");
  });
});

describe("people list", () => {
  it.each([
    ["g_7", {}, "Guest"],
    ["g_7", { owner: true }, "Host"],
    ["u_7", { role: "listener" as const, speaks: null, hears: "es" }, "Listener"],
  ])("%s %j reads %s", (id, extra, role) => {
    const html = renderToStaticMarkup(<PeopleList people={[person(id, extra)]} me="me" />);
    expect(html).toMatch(new RegExp(`data-person-line[^>]*>[^<]* · ${role}<`));
  });
});

it("a knock shows the name as text with the e-mail under it", () => {
  const html = renderToStaticMarkup(
    <KnockCard name="<script>x</script>" email="k@example.com" onAdmit={() => undefined} onDeny={() => undefined} />,
  );
  expect(html).not.toContain("<script>");
  expect(html).toContain("k@example.com");
});
