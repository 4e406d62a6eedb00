// Canned room states for design previews outside the application (page query "sala").
import { readServerMessage } from "../state/messages";
import type { SessionEvent } from "../state/types";
import { emptyBook, reduceCaptions, type Roster, type RosterPerson } from "./model";
import type { SalaModelState } from "./session";

type Preview = { model: Partial<SalaModelState>; status: Record<string, unknown>; sessions?: { room?: SessionEvent } };

const person = (
  id: string,
  name: string,
  speaks: string,
  hears: string,
  extra: Partial<RosterPerson> = {},
): RosterPerson => ({
  id,
  name,
  role: "participant",
  speaks,
  hears,
  owner: false,
  speaking: false,
  muted: false,
  agent: false,
  voice: null,
  ...extra,
});

function roster(names: string): Roster {
  const people: Record<string, RosterPerson[]> = {
    solo: [person("me", "Ana Lima", "pt", "pt", { owner: true })],
    guest: [person("me", "Ana Lima", "pt", "en", { owner: true }), person("g_1", "Guest Visitor", "en", "pt")],
    others: [
      person("me", "Ana Lima", "pt", "en", { owner: true }),
      person("u2", "Bruno Costa", "en", "pt", {
        speaking: true,
        voice: { state: "capturing", progressS: 12, needS: 30 },
      }),
      person("u3", "Chloé Martin", "fr", "fr", { voice: { state: "ready", progressS: 0, needS: 0 } }),
      person("u4", "Dieter Braun", "de", "de", { role: "listener" }),
    ],
  };
  return { participants: people[names] ?? people.others, langs: [], listeners: names === "solo" ? 0 : 2 };
}

const running = (room = "abc-defg-hij", extra: Record<string, unknown> = {}) => ({
  status: "running",
  sala: {
    room,
    hears: "en",
    speaks: "pt",
    owner: true,
    participantId: "me",
    roster: null,
    callVoice: "translated",
    ...extra,
  },
});

export function previewOf(name: string): Preview | null {
  if (!name) return null;
  const captions = [
    {
      type: "caption",
      speaker: "u2",
      display_name: "Bruno Costa",
      final: true,
      seq: 1,
      lang: "en",
      src_lang: "en",
      text: "Good morning, everyone.",
    },
    {
      type: "caption",
      speaker: "me",
      self: true,
      final: true,
      seq: 2,
      lang: "pt",
      src_lang: "pt",
      text: "Bom dia a todos.",
    },
  ].reduce((b, m) => reduceCaptions(b, readServerMessage(m), Date.now()), emptyBook());
  const inRoom = { model: { roster: roster(name), captions }, status: running() };
  const knocks = [
    { userId: "k1", name: "Karin Svensson", email: "karin@example.com", status: "pending" as const, createdAt: "" },
  ];
  const link = { room: "wxyz-abcd", hear: "es", speak: "pt", go: false, invalid: false };
  const cases: Record<string, Preview> = {
    in: inRoom,
    guest: inRoom,
    solo: inRoom,
    others: inRoom,
    knock: { ...inRoom, model: { ...inRoom.model, knocks } },
    low: { ...inRoom, model: { ...inRoom.model, stats: { chargedS: 600 } } },
    invite: { ...inRoom, model: { ...inRoom.model, inviteOpen: true } },
    duck: { ...inRoom, status: running("abc-defg-hij", { callDucked: true }) },
    agent: {
      ...inRoom,
      status: running("abc-defg-hij", { agentSees: true, agentView: { enabled: true, intervalS: 20 } }),
    },
    waiting: {
      model: { waitingSince: Date.now() - 65_000 },
      status: running("abc-defg-hij", { owner: false }),
      sessions: { room: { direction: "room", state: "connecting", detail: "approval:pending" } },
    },
    paused: { model: { paused: true }, status: running() },
    switch: { model: { switchTo: link }, status: running() },
    entry: {
      model: { entry: { kind: "meeting", mode: "create", room: "", hear: "", speak: "", invalid: false } },
      status: { status: "idle" },
    },
    join: {
      model: { entry: { kind: "call", mode: "join", room: "abc-defg-hij", hear: "es", speak: "", invalid: false } },
      status: { status: "idle" },
    },
    invalid: {
      model: { entry: { kind: "call", mode: "join", room: "", hear: "", speak: "", invalid: true } },
      status: { status: "idle" },
    },
    handoff: {
      model: { entry: { kind: "meeting", mode: "join", room: "abc-defg-hij", hear: "", speak: "", invalid: false } },
      status: { status: "idle" },
    },
  };
  return cases[name] ?? null;
}
