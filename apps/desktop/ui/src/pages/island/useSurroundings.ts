// Hooks for what surrounds the island: the meeting window, docking, call detection, presence
// and the browser room. Every call ignores failures and keeps the last known state.
import { useEffect, useMemo, useRef, useState } from "react";
import type { BrowserRoom } from "../../api/records";
import { inDesktopShell, nativeCommands, nativeEvents } from "../../runtime/bridge";
import { useSteadyState } from "../../state/useSteadyState";
import {
  BROWSER_ROOM_MS,
  CALL_POLL_MS,
  CallDetect,
  PRESENCE_MS,
  callAnswerOf,
  dockStateOf,
  emptyMeeting,
  meetingInfoOf,
  noDock,
  presenceReport,
  renewsSession,
  type DockState,
  type MeetingInfo,
} from "./meeting";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

// Subscribes while mounted; the subscription may resolve after unmount.
export function useNativeEvent<T>(subscribe: (cb: (p: T) => void) => Promise<() => void>, handler: (p: T) => void) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!inDesktopShell) return;
    let off: (() => void) | null = null;
    let gone = false;
    subscribe((p) => latest.current(p)).then(
      (u) => (gone ? u() : (off = u)),
      () => undefined,
    );
    return () => {
      gone = true;
      off?.();
    };
  }, [subscribe]);
}

export function useMeeting() {
  const [status, setStatus] = useState<MeetingInfo>(emptyMeeting);
  const [asking, setAsking] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (inDesktopShell)
      nativeCommands.meetingStatus().then(
        (v) => setStatus(meetingInfoOf(v)),
        () => undefined,
      );
  }, []);
  useNativeEvent(nativeEvents.onMeeting, (p: unknown) => {
    const next = meetingInfoOf(p);
    setStatus(next);
    if (!next.open) setAsking(false);
  });
  useNativeEvent(nativeEvents.onMeetingClose, () => setAsking(true));
  useEffect(() => {
    if (!status.open) return;
    const id = window.setInterval(() => setNow(Date.now()), 1_000);
    return () => window.clearInterval(id);
  }, [status.open]);
  return useMemo(
    () => ({
      status,
      asking,
      now,
      focus: () => inDesktopShell && quiet(nativeCommands.focusMeeting()),
      leave: () => (setAsking(false), inDesktopShell && quiet(nativeCommands.closeMeeting())),
      stay: () => (setAsking(false), inDesktopShell && quiet(nativeCommands.focusMeeting())),
    }),
    [status, asking, now],
  );
}

export function useDock() {
  const [state, setState] = useState<DockState>(noDock);
  useEffect(() => {
    if (inDesktopShell)
      nativeCommands.dockState().then(
        (v) => setState(dockStateOf(v)),
        () => undefined,
      );
  }, []);
  useNativeEvent(nativeEvents.onDock, (p: unknown) => setState(dockStateOf(p)));
  return {
    ...state,
    docked: state.target !== null,
    release: () => inDesktopShell && quiet(nativeCommands.undockBar()),
    attach: () => inDesktopShell && quiet(nativeCommands.redockBar()),
  };
}

export function useCallDetect(enabled: boolean, inMeeting: boolean) {
  const detect = useMemo(() => new CallDetect(), []);
  const [, setTick] = useState(0);
  const meeting = useRef(inMeeting);
  meeting.current = inMeeting;
  useEffect(() => {
    detect.meeting(inMeeting);
    setTick((n) => n + 1);
  }, [detect, inMeeting]);
  useEffect(() => {
    if (!enabled || !inDesktopShell) return;
    let live = true;
    const poll = () =>
      nativeCommands.callDetect().then(
        (v) => {
          if (!live) return;
          detect.observe(callAnswerOf(v), Date.now(), meeting.current);
          setTick((n) => n + 1);
        },
        () => undefined,
      );
    poll();
    const id = window.setInterval(poll, CALL_POLL_MS);
    return () => {
      live = false;
      window.clearInterval(id);
    };
  }, [detect, enabled]);
  return {
    key: detect.key,
    device: detect.device,
    offer: enabled && detect.offer(Date.now(), inMeeting),
    dismiss: () => (detect.dismiss(), setTick((n) => n + 1)),
  };
}

type WebLike = {
  sendPresence(s: { version?: string; room?: string | null }): Promise<void>;
  browserRoom(): Promise<BrowserRoom>;
} | null;

// Presence at once and every 60 s; a refused report renews the account session.
export function usePresence(
  web: WebLike,
  version: string,
  sessionRoom: string,
  meeting: MeetingInfo,
  renew: () => Promise<unknown>,
) {
  const report = presenceReport({ version, sessionRoom, meeting });
  const latest = useRef(report);
  latest.current = report;
  const key = `${report.version}|${report.room ?? ""}`;
  useEffect(() => {
    if (!web || !version) return;
    const send = () =>
      web.sendPresence(latest.current).catch((e: unknown) => void (renewsSession(e) && quiet(renew())));
    void send();
    const id = window.setInterval(send, PRESENCE_MS);
    return () => window.clearInterval(id);
  }, [web, key]); // eslint-disable-line react-hooks/exhaustive-deps
}

const NOT_IN_ROOM: BrowserRoom = { inRoom: false, room: null, title: null };
const sameBrowserRoom = (a: BrowserRoom, b: BrowserRoom) =>
  a.inRoom === b.inRoom && a.room === b.room && a.title === b.title;

export function useBrowserRoom(web: WebLike): BrowserRoom {
  const [room, setRoom] = useSteadyState<BrowserRoom>(NOT_IN_ROOM, sameBrowserRoom);
  useEffect(() => {
    if (!web) return setRoom(NOT_IN_ROOM);
    let live = true;
    const poll = () =>
      web
        .browserRoom()
        .catch(() => NOT_IN_ROOM)
        .then((next) => {
          if (!live) return;
          setRoom(next);
        });
    void poll();
    const id = window.setInterval(poll, BROWSER_ROOM_MS);
    return () => {
      live = false;
      window.clearInterval(id);
    };
  }, [web, setRoom]);
  return room;
}
