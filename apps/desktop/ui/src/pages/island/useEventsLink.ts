// The events link card's data: the current event, polled while the card is open, and the room
// registered for it.
import { useEffect, useMemo, useRef, useState } from "react";
import type { EventEntry } from "../../api/records";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import type { EngineShell } from "../../state/types";
import { EVENTS_POLL_MS, LinkRegistrar, currentEventOf, type RegisterFn, type Registration } from "./tour";

type EventsWeb = { listEvents(): Promise<EventEntry[]>; registerRoom: RegisterFn } | null;

export function useEventsLink(x: {
  open: boolean;
  web: EventsWeb;
  engine: EngineShell;
  visibility: string;
  name: string;
}) {
  const [event, setEvent] = useState<EventEntry | null>(null);
  const [registration, setRegistration] = useState<Registration>({ state: "idle", onAir: "" });
  const [linkId, setLinkId] = useState("");
  const asked = useRef(false);
  const runningRoom = x.engine.sessions.room ? x.engine.state.room : "";

  useEffect(() => {
    if (!x.open || !x.web) return;
    const web = x.web;
    let live = true;
    const poll = () =>
      web.listEvents().then(
        (list) => live && setEvent(currentEventOf(list)),
        () => undefined,
      );
    void poll();
    const id = window.setInterval(poll, EVENTS_POLL_MS);
    return () => {
      live = false;
      window.clearInterval(id);
    };
  }, [x.open, x.web]);

  // A link id from native code, once, when the card opens without a room; dropped once a room runs.
  useEffect(() => {
    if (runningRoom) return setLinkId("");
    if (!x.open || asked.current || !inDesktopShell) return;
    asked.current = true;
    nativeCommands.linkRoom().then(
      (v) => typeof v === "string" && setLinkId(v.slice(0, 64)),
      () => undefined,
    );
  }, [x.open, runningRoom]);

  const registrar = useMemo(
    () => (x.web ? new LinkRegistrar((room) => x.web!.registerRoom(room), setRegistration) : null),
    [x.web],
  );
  const id = runningRoom || (x.open ? linkId : "");
  useEffect(() => {
    void registrar?.set(id, x.visibility, x.name);
  }, [registrar, id, x.visibility, x.name]);

  return { event, registration };
}
