// The bell's list as the island sees it, the rules that add to it, and the meeting reminders.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { currentUiLocale } from "../../i18n/locales";
import { translate } from "../../i18n/translate";
import { inDesktopShell, nativeCommands, nativeEvents } from "../../runtime/bridge";
import {
  pageStorage,
  swrKey,
  swrPublish,
  swrRead,
  swrSubscribe,
  swrTryLock,
  swrUnlock,
  SWR_ALL,
  type SwrScope,
} from "../../settings/cache";
import type { AppNotification } from "../../settings/types";
import {
  applyNotificationOp,
  dueReminders,
  mayNotify,
  reminderKey,
  reminderOutput,
  soonMeeting,
  upcomingMeetingsOf,
  type NotificationOp,
  type UpcomingMeeting,
} from "./notifications";

export function useNotificationList(stored: AppNotification[], loaded: boolean) {
  const [list, setList] = useState<AppNotification[]>(stored);
  const current = useRef(list);
  current.current = list;
  useEffect(() => setList(stored), [stored]);
  const apply = useCallback((o: NotificationOp) => {
    if (!inDesktopShell) return setList((l) => applyNotificationOp(l, o));
    const item = o.op === "push" ? o.item : undefined;
    const id = o.op === "read" || o.op === "withdraw" ? o.id : undefined;
    nativeCommands.notifications<AppNotification[]>(o.op, item, id).then(
      (next) => Array.isArray(next) && setList(next),
      (e: unknown) => console.error("[bell]", e),
    );
  }, []);
  const loadedRef = useRef(loaded);
  loadedRef.current = loaded;
  const notify = useCallback(
    (item: AppNotification) => {
      if (mayNotify(loadedRef.current, current.current, item.id)) apply({ op: "push", item });
    },
    [apply],
  );
  return {
    list,
    notify,
    read: (id?: string) => apply({ op: "read", id }),
    withdraw: useCallback((id: string) => apply({ op: "withdraw", id }), [apply]),
    clear: () => apply({ op: "clear" }),
  };
}

// Subscribes to a native event for the page's life.
export function useMicReopened(handler: (device: string) => void) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!inDesktopShell) return;
    let off: (() => void) | null = null;
    let gone = false;
    nativeEvents
      .onMicReopened((d: string) => latest.current(d))
      .then(
        (u) => (gone ? u() : (off = u)),
        () => undefined,
      );
    return () => {
      gone = true;
      off?.();
    };
  }, []);
}

const REFETCH_MS = 300_000;
const REFETCH_AGE_MS = 240_000;
const FOCUS_AGE_MS = 30_000;
const CLOCK_MS = 15_000;

type MeetingsWeb = { listUpcomingMeetings(): Promise<UpcomingMeeting[]> } | null;

// Upcoming meetings live in the shared cache; one window fetches for all.
function useUpcoming(web: MeetingsWeb, scope: SwrScope | undefined) {
  const key = scope ? swrKey(scope, "agenda-upcoming") : "";
  const [meetings, setMeetings] = useState<UpcomingMeeting[]>([]);
  const [error, setError] = useState("");
  const readCache = useCallback(() => {
    const rec = key ? swrRead<unknown>(pageStorage(), key) : undefined;
    setMeetings(rec ? upcomingMeetingsOf(rec.v) : []);
  }, [key]);
  const fetchNow = useCallback(
    async (maxAgeMs: number | null) => {
      if (!web || !key) return;
      const storage = pageStorage();
      const rec = swrRead(storage, key);
      if (maxAgeMs !== null && rec && Date.now() - rec.at < maxAgeMs) return;
      if (!swrTryLock(storage, key, Date.now())) return;
      try {
        const list = await web.listUpcomingMeetings();
        swrPublish(key, list);
        setMeetings(upcomingMeetingsOf(list));
        setError("");
      } catch (e) {
        swrUnlock(storage, key);
        setError(e instanceof Error ? e.message : String(e));
      }
    },
    [web, key],
  );
  useEffect(() => {
    readCache();
    return swrSubscribe((k) => (k === key || k === SWR_ALL) && readCache());
  }, [key, readCache]);
  useEffect(() => {
    void fetchNow(null);
    const id = window.setInterval(() => void fetchNow(REFETCH_AGE_MS), REFETCH_MS);
    const onFocus = () => void fetchNow(FOCUS_AGE_MS);
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onFocus);
    return () => {
      window.clearInterval(id);
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onFocus);
    };
  }, [fetchNow]);
  return { meetings, error, refresh: () => fetchNow(null) };
}

export function useReminders(x: {
  web: MeetingsWeb;
  scope: SwrScope | undefined;
  minutes: number;
  notify: (n: AppNotification) => void;
  ids: readonly string[];
  loaded: boolean;
}) {
  const { meetings, error, refresh } = useUpcoming(x.web, x.scope);
  const [now, setNow] = useState(() => Date.now());
  const seen = useMemo(() => new Set<string>(), []);
  useEffect(() => {
    if (!meetings.length) return;
    setNow(Date.now());
    const id = window.setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => window.clearInterval(id);
  }, [meetings.length]);
  const latest = useRef(x);
  latest.current = x;
  useEffect(() => {
    const { minutes, ids, notify } = latest.current;
    // Before the stored list is known a reminder could be raised twice, or lost.
    if (!x.loaded) return;
    for (const m of dueReminders({ meetings, now, minutes, seen, ids })) {
      seen.add(reminderKey(m));
      const out = reminderOutput(m, now, currentUiLocale(), translate);
      notify(out.item);
      if (inDesktopShell)
        nativeCommands
          .notifyOs(out.os.title, out.os.body)
          .catch((e: unknown) => console.error("[agenda] notification:", e));
    }
  }, [meetings, now, seen, x.loaded]);
  return { meetings, soon: soonMeeting(meetings, now), now, error, refresh };
}
