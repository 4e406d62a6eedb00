// The entry card's model: its fields, seeded by the entry the card was opened with, and what
// starting or joining does with them.
import { useEffect, useRef, useState } from "react";
import { meetEntryView, type UpcomingMeeting } from "./display";
import type { SalaKind } from "./model";
import type { SalaJoinRequest } from "./session";
import type { SalaSession } from "./useSala";

export type Venue = "video" | "app" | "phone" | null;

export type MeetEntryProps = {
  sala: SalaSession;
  mine: string;
  signedOut: boolean;
  onSignIn: () => void;
  onCreateMeeting: (visibility: "private" | "public") => void;
  onOpenMeeting: (room: string) => void;
  upcoming: UpcomingMeeting[];
  now: number;
  onAgenda: () => void;
  callOpen: boolean;
  resolveVenue: (room: string) => Promise<Venue>;
};

export type LangPicker = "none" | "speak" | "hear";

function useEntryFields(sala: SalaSession, mine: string) {
  const entry = sala.entry;
  const [kind, setKind] = useState<SalaKind>(entry?.kind ?? "meeting");
  const [code, setCode] = useState(entry?.room ?? "");
  const [speak, setSpeak] = useState(entry?.speak || mine);
  const [hear, setHear] = useState(entry?.hear || mine);
  const [visibility, setVisibility] = useState<"private" | "public">("private");
  const [listenOnly, setListenOnly] = useState(false);
  const [langsOpen, setLangsOpen] = useState(Boolean(entry?.speak || entry?.hear));
  const [picker, setPicker] = useState<LangPicker>("none");
  const codeField = useRef<HTMLInputElement>(null);
  // Until the user or the entry picks, both follow the own language, which may resolve late
  // (the system's language arrives after the card first draws).
  const picked = useRef({ speak: Boolean(entry?.speak), hear: Boolean(entry?.hear) });
  useEffect(() => {
    if (!picked.current.speak) setSpeak(mine);
    if (!picked.current.hear) setHear(mine);
  }, [mine]);
  const pick = (which: "speak" | "hear", code: string) => {
    picked.current[which] = true;
    (which === "speak" ? setSpeak : setHear)(code);
  };

  // A new entry (another link, the tray) fills the card again; what it leaves out stays.
  useEffect(() => {
    if (!entry) return;
    setKind(entry.kind);
    setCode(entry.room);
    if (entry.hear) setHear(entry.hear);
    if (entry.speak) setSpeak(entry.speak);
    picked.current = {
      speak: picked.current.speak || Boolean(entry.speak),
      hear: picked.current.hear || Boolean(entry.hear),
    };
    if (entry.hear || entry.speak) setLangsOpen(true);
    if (entry.mode === "join") codeField.current?.focus();
    // Keyed by the entry's fields, not its object: the same entry handed again changes nothing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [entry?.kind, entry?.mode, entry?.room, entry?.hear, entry?.speak]);

  return {
    kind,
    setKind,
    code,
    setCode,
    speak,
    hear,
    pick,
    visibility,
    setVisibility,
    listenOnly,
    setListenOnly,
    langsOpen,
    setLangsOpen,
    picker,
    setPicker,
    codeField,
  };
}

export function useMeetEntry(props: MeetEntryProps) {
  const { sala, signedOut } = props;
  const fields = useEntryFields(sala, props.mine);
  const [venueBusy, setVenueBusy] = useState(false);
  const view = meetEntryView({
    code: fields.code,
    entryMode: sala.entry?.mode ?? null,
    entryInvalid: sala.entry?.invalid === true,
    signedOut,
    salaBusy: sala.busy,
    salaError: Boolean(sala.error),
    venueBusy,
  });
  const request = (room: string, role: SalaJoinRequest["role"]): SalaJoinRequest => ({
    room,
    speaks: fields.speak,
    hears: fields.hear,
    callVoice: "auto",
    visibility: fields.visibility,
    role,
  });

  const start = () => {
    if (signedOut) return props.onSignIn();
    if (fields.kind === "meeting") return props.onCreateMeeting(fields.visibility);
    void sala.create(request("", "participant"));
  };

  // A room that meets in a video call opens there; any other is entered here.
  const join = async (room: string) => {
    if (signedOut) return props.onSignIn();
    setVenueBusy(true);
    try {
      const venue = await props.resolveVenue(room).catch(() => null);
      if (venue === "video") props.onOpenMeeting(room);
      else await sala.enter(request(room, fields.listenOnly ? "listener" : "participant"));
    } finally {
      setVenueBusy(false);
    }
  };

  return { fields, view, start, join };
}

export type MeetEntryModel = ReturnType<typeof useMeetEntry>;
