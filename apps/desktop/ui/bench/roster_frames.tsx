// Drives the in-room card with 12 people and room captions at 10 events a second.
import { createRoot } from "react-dom/client";
import { useEffect, useState } from "react";
import {
  applySpeaking,
  emptyBook,
  reduceCaptions,
  type CaptionBook,
  type Roster,
  type RosterPerson,
} from "../src/rooms/model";
import type { SalaSession } from "../src/rooms/useSala";
import { InRoomView } from "../src/rooms/views";

const LANGS = ["pt", "en", "es", "fr", "de", "it"];
const person = (i: number): RosterPerson => ({
  id: i === 0 ? "me" : `p${i}`,
  name: `Person Number${i}`,
  role: "participant",
  speaks: LANGS[i % 6],
  hears: LANGS[(i + 1) % 6],
  owner: i === 0,
  speaking: false,
  muted: false,
  agent: false,
  voice: { state: "capturing", progressS: i, needS: 30 },
});
const noop = async () => undefined;

function Bench() {
  const [roster, setRoster] = useState<Roster>({
    participants: Array.from({ length: 12 }, (_, i) => person(i)),
    langs: [],
    listeners: 3,
  });
  const [captions, setCaptions] = useState<CaptionBook>(emptyBook());
  useEffect(() => {
    // The idle run is the baseline: the same card without events.
    if (new URLSearchParams(location.search).has("idle")) return;
    let n = 0;
    const id = window.setInterval(() => {
      n++;
      const speaker = `p${1 + (n % 11)}`;
      const final = n % 3 === 0;
      setCaptions((b) =>
        reduceCaptions(
          b,
          {
            type: "caption",
            speaker,
            display_name: `Person Number${n % 11}`,
            final,
            seq: n,
            lang: "en",
            src_lang: "pt",
            text: `sentence number ${n} spoken in the room`,
            src: `frase ${n}`,
          },
          Date.now(),
        ),
      );
      setRoster((r) => applySpeaking(r, { type: "speaking", participant_id: speaker, speaking: n % 2 === 0 }));
    }, 100);
    return () => window.clearInterval(id);
  }, []);
  const sala = {
    roster,
    captions,
    ready: null,
    stats: { billing: { charged_s: { me: 300 } } },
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
  } as SalaSession;
  return (
    <div style={{ width: 420 }}>
      <InRoomView sala={sala} minutesLeftS={3000} />
    </div>
  );
}

createRoot(document.getElementById("root")!).render(<Bench />);
