// The island's models around the translation itself: account-backed data, the bell and its
// rules, reminders, meeting and dock, call detection, presence, legal terms and the speaker
// filter. One instance per island page.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { configureLogShipping } from "../../api/logs";
import type { SpeakerFilter } from "../../api/records";
import { useApp } from "../../auth/useApp";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import { pageStorage } from "../../settings/cache";
import type { AppNotification, PageSettings } from "../../settings/types";
import { useSwrScope } from "../../settings/useSwrScope";
import type { EngineShell, EngineSource } from "../../state/types";
import type { StartIssue } from "./issues";
import { meetingRoom } from "./meeting";
import { LegalWatch, LEGAL_AFTER_OPEN_MS, LEGAL_POLL_MS } from "./notices";
import {
  BalanceWatch,
  cableEntry,
  cableNoticeStep,
  creditedEntry,
  errorEntry,
  micEntry,
  reopenedEntry,
  serverEntry,
  updateEntry,
} from "./notifications";
import { enrollSpeaker, turnOnFilter } from "./onlyme";
import { longDuration } from "./status";
import { BALANCE_PEAK_KEY, balancePeakOf, balanceRatio, nextBalancePeak } from "./tour";
import { useMinutes, useUpdater } from "../settings/hooks";
import { useMicReopened, useNotificationList, useReminders } from "./useNotifications";
import { useBrowserRoom, useCallDetect, useDock, useMeeting, usePresence } from "./useSurroundings";

type App = ReturnType<typeof useApp>;
const NO_NOTIFICATIONS: PageSettings["notifications"] = [];

export function useIslandWorld(x: {
  app: App;
  engine: EngineShell;
  source: EngineSource;
  settings: PageSettings;
  loaded: boolean;
  issue: StartIssue | null;
  cablePresent: boolean | null;
  detectCalls: boolean;
  version: string;
}) {
  const { app, engine, settings } = x;
  const user = app.user;
  const hosted = app.mode === "supabase" && user !== null;
  const web = useMemo(() => (user ? app.session.web() : null), [app.session, user?.id, user?.accessToken, app.webUrl]); // eslint-disable-line react-hooks/exhaustive-deps
  const hostedWeb = hosted ? web : null;
  const scope = useSwrScope(user?.id);
  const running = engine.state.status === "running";
  const translating = running || engine.state.status === "starting";

  const bell = useNotificationList(settings.notifications ?? NO_NOTIFICATIONS, x.loaded);
  const { notify } = bell;
  const minutes = useMinutes(app, x);
  const updater = useUpdater({ translating });
  const meeting = useMeeting();
  const dock = useDock();
  const sessionRoom = engine.sessions.room ? engine.state.room : "";
  const inMeeting = sessionRoom !== "" || meeting.status.open;
  const call = useCallDetect(x.detectCalls || inMeeting, inMeeting);
  usePresence(hostedWeb, x.version, sessionRoom, meeting.status, app.session.renewSession);
  useLogShipping(app.mode === "supabase" ? app.webUrl : "", x.version, app.session);
  const browserRoom = useBrowserRoom(hostedWeb);
  const reminders = useReminders({
    web: hostedWeb,
    scope,
    minutes: settings.meetingReminderMin ?? 5,
    notify,
    ids: bell.list.map((n) => n.id),
    loaded: x.loaded,
  });

  useBellRules({
    notify,
    withdraw: bell.withdraw,
    list: bell.list,
    minutes,
    issue: x.issue,
    engine,
    cablePresent: x.cablePresent,
    translateOut: settings.translateOut,
    update: updater.available?.version ?? "",
  });
  const legal = useLegal(web, x.engine.state.errorCode);
  const onlyMe = useOnlyMe(inDesktopShell && user ? web : null, engine, app.webUrl, user?.accessToken ?? null);
  const balance = minutes.view?.balance ?? null;
  const ratio = useBalanceRatio(balance, usePlanMonthlySeconds(web, balance?.plan?.id ?? null, balance !== null));

  return {
    web,
    hostedWeb,
    scope,
    bell,
    minutes,
    updater,
    meeting,
    dock,
    call,
    browserRoom,
    reminders,
    legal,
    onlyMe,
    ratio,
    inMeeting,
    meetingRoom: meetingRoom(meeting.status),
    translating,
  };
}

// The island alone ships the pages' log events, and only to the hosted backend's web application;
// other windows keep theirs in their own queue.
function useLogShipping(webUrl: string, appVersion: string, session: App["session"]) {
  useEffect(() => {
    const token = async () => session.get().user?.accessToken ?? null;
    configureLogShipping(webUrl ? { webUrl, appVersion, token } : null);
    return () => configureLogShipping(null);
  }, [webUrl, appVersion, session]);
}

// Whether this machine has had the virtual microphone, remembered across starts.
const CABLE_SEEN_KEY = "vq-cable-seen";
function cableSeen(): boolean {
  try {
    return pageStorage()?.getItem(CABLE_SEEN_KEY) === "1";
  } catch {
    return false;
  }
}
function rememberCable() {
  try {
    pageStorage()?.setItem(CABLE_SEEN_KEY, "1");
  } catch {
    // remembered for this start only: the notice is then not raised
  }
}

function useBellRules(x: {
  notify: ReturnType<typeof useNotificationList>["notify"];
  withdraw: ReturnType<typeof useNotificationList>["withdraw"];
  list: AppNotification[];
  minutes: ReturnType<typeof useMinutes>;
  issue: StartIssue | null;
  engine: EngineShell;
  cablePresent: boolean | null;
  translateOut: boolean;
  update: string;
}) {
  const { notify } = x;
  useEffect(() => {
    if (x.update) notify(updateEntry(x.update, Date.now()));
  }, [x.update, notify]);
  const credit = x.minutes.lastCredit;
  useEffect(() => {
    if (credit) notify(creditedEntry(credit.seconds, credit.at, longDuration(credit.seconds)));
  }, [credit, notify]);
  const watch = useMemo(() => new BalanceWatch(), []);
  const left = x.minutes.view?.secondsLeft ?? 0;
  const level = x.minutes.view?.level ?? null;
  useEffect(() => {
    const n = watch.next(level, Date.now(), left, longDuration);
    if (n) notify(n);
  }, [level]); // eslint-disable-line react-hooks/exhaustive-deps
  const kind = x.issue?.kind;
  useEffect(() => {
    if (kind === "retrying" || kind === "gave_up") notify(serverEntry(Date.now()));
    if (kind === "error" && x.issue?.kind === "error") notify(errorEntry(x.issue.code, Date.now()));
  }, [kind]); // eslint-disable-line react-hooks/exhaustive-deps
  const alert = x.engine.state.alert as { device?: unknown } | null;
  const alertDevice = alert && typeof alert === "object" && typeof alert.device === "string" ? alert.device : "";
  useEffect(() => {
    if (alertDevice) notify(micEntry(alertDevice, Date.now()));
  }, [alertDevice, notify]);
  useMicReopened((device) => notify(reopenedEntry(device, Date.now())));
  // The virtual microphone is told as gone only once this machine has had it; its return
  // withdraws the notice.
  const step = cableNoticeStep(x.cablePresent, cableSeen(), x.translateOut, x.list);
  useEffect(() => {
    if (x.cablePresent) rememberCable();
    if (step.raise) notify(cableEntry(Date.now()));
    for (const id of step.withdraw) x.withdraw(id);
  }, [x.cablePresent, step.raise, step.withdraw.join()]); // eslint-disable-line react-hooks/exhaustive-deps
}

type LegalWeb = {
  legalStatus(): Promise<{ pending: number } | null>;
  webHandoffUrl(next: string): Promise<string>;
} | null;

export function useLegal(web: LegalWeb, errorCode: string) {
  const [, setTick] = useState(0);
  const watch = useMemo(
    () =>
      web
        ? new LegalWatch(
            () => web.legalStatus(),
            () => setTick((n) => n + 1),
          )
        : null,
    [web],
  );
  const [dismissed, setDismissed] = useState(false);
  const [briskUntil, setBriskUntil] = useState(0);
  useEffect(() => {
    if (!watch) return;
    void watch.run(Date.now());
    const id = window.setInterval(() => void watch.run(Date.now()), LEGAL_POLL_MS);
    const onFocus = () => watch.focus(Date.now());
    window.addEventListener("focus", onFocus);
    document.addEventListener("pointerenter", onFocus);
    return () => {
      window.clearInterval(id);
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("pointerenter", onFocus);
    };
  }, [watch]);
  useEffect(() => {
    if (errorCode === "legal_required") {
      watch?.required();
      setDismissed(false);
    }
  }, [errorCode, watch]);
  // The brisk re-check after opening the terms: every 8 s, only for those ten minutes.
  useEffect(() => {
    if (!watch || briskUntil <= Date.now()) return;
    const id = window.setInterval(() => {
      watch.tick(Date.now());
      if (Date.now() > briskUntil) window.clearInterval(id);
    }, LEGAL_AFTER_OPEN_MS);
    return () => window.clearInterval(id);
  }, [watch, briskUntil]);
  const open = useCallback(() => {
    if (!watch) return;
    watch.opened(Date.now());
    setBriskUntil(watch.briskUntil);
    const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);
    const fallback = () => inDesktopShell && quiet(nativeCommands.openWeb("legal/accept"));
    web?.webHandoffUrl("/legal/accept").then((url) => inDesktopShell && quiet(nativeCommands.openUrl(url)), fallback);
  }, [watch, web]);
  return { pending: (watch?.pending ?? false) && !dismissed, dismiss: () => setDismissed(true), open };
}

type OnlyMeWebFull = {
  speakerProfile(device: string): Promise<SpeakerFilter | null>;
  setSpeakerFilter(device: string, on: boolean): Promise<SpeakerFilter | null>;
} | null;

export function useOnlyMe(web: OnlyMeWebFull, engine: EngineShell, base: string, token: string | null) {
  const device = engine.state.micInUse || engine.state.defaultInput || "";
  const [state, setState] = useState<SpeakerFilter | null>(null);
  const [busy, setBusy] = useState(false);
  const refresh = useCallback(() => {
    if (!web || !device) return;
    void web.speakerProfile(device).then((s) => s && setState(s));
  }, [web, device]);
  useEffect(refresh, [refresh]);
  useEffect(() => {
    if (engine.speakerFilter) setState(engine.speakerFilter);
  }, [engine.speakerFilter]);
  const busyRef = useRef(false);
  const work = async <T>(fn: () => Promise<T>) => {
    busyRef.current = true;
    setBusy(true);
    try {
      return await fn();
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };
  if (!web) return null;
  return {
    state,
    device,
    busy,
    refresh,
    turnOn: async () => {
      if (busyRef.current) return "failed" as const;
      const r = await work(() => turnOnFilter(web, device, state, false));
      setState(r.state);
      return r.answer;
    },
    turnOff: () => void work(() => web.setSpeakerFilter(device, false)).then((s) => s && setState(s)),
    enroll: (wav: Uint8Array, durationS: number) =>
      enrollSpeaker(base, token, { wav, device, durationS, source: "desktop_new_mic", filterOn: true }).then(
        (r) => (r === "ok" && refresh(), r),
      ),
  };
}

// The plan catalogue is read once, when a balance first exists.
function usePlanMonthlySeconds(
  web: { listPlans(): Promise<{ plans: { id: string; monthlyMinutes: number }[] }> } | null,
  planId: string | null,
  hasBalance: boolean,
) {
  const [plans, setPlans] = useState<{ id: string; monthlyMinutes: number }[] | null>(null);
  const asked = useRef(false);
  useEffect(() => {
    if (!web || !hasBalance || asked.current) return;
    asked.current = true;
    web.listPlans().then(
      (c) => setPlans(c.plans),
      () => undefined,
    );
  }, [web, hasBalance]);
  const plan = planId ? plans?.find((p) => p.id === planId) : undefined;
  return plan ? plan.monthlyMinutes * 60 : 0;
}

// The profile card's ratio bar, remembering the largest balance seen on this machine. Worked
// out while rendering: set from an effect, each new balance (every state read in a run lowers
// it) would render the whole island a second time.
function useBalanceRatio(balance: { totalSecondsLeft: number; packSecondsLeft: number } | null, planMonthlyS: number) {
  const peaks = useMemo(() => {
    if (!balance) return null;
    let stored = { pack: 0, total: 0 };
    try {
      stored = balancePeakOf(JSON.parse(pageStorage()?.getItem(BALANCE_PEAK_KEY) ?? "null"));
    } catch {
      // a broken record starts over
    }
    return { stored, peak: nextBalancePeak(stored, balance.packSecondsLeft, balance.totalSecondsLeft) };
  }, [balance]);
  useEffect(() => {
    if (!peaks) return;
    const { stored, peak } = peaks;
    if (peak.pack === stored.pack && peak.total === stored.total) return;
    try {
      pageStorage()?.setItem(BALANCE_PEAK_KEY, JSON.stringify(peak));
    } catch {
      // not kept: the bar uses this page's peak
    }
  }, [peaks]);
  // Without a balance, the last ratio shown stays.
  const last = useRef(0);
  if (balance && peaks) {
    last.current = balanceRatio({
      leftS: balance.totalSecondsLeft,
      planMonthlyS,
      packS: balance.packSecondsLeft,
      peak: peaks.peak,
    });
  }
  return last.current;
}
