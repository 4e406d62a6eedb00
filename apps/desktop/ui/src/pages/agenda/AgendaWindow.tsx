// The agenda window: the user's meetings by day, week or month, the rooms live right now, and
// joining, opening, inviting to or creating a meeting.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { LiveRoom, Meeting } from "../../api/records";
import { useApp } from "../../auth/useApp";
import { currentUiLocale, isRightToLeft } from "../../i18n/locales";
import { translate as t } from "../../i18n/translate";
import { useSystemLocale } from "../../i18n/useSystemLocale";
import { applyBrand } from "../../kit/brand";
import { Button, Segmented } from "../../kit/controls";
import { CalendarIcon, ChevronLeftIcon, ChevronRightIcon, CloseIcon } from "../../kit/icons";
import { useOrgBrand } from "../../kit/useOrgBrand";
import { openMeetingFor, ROOMS_BASE_URL } from "../../rooms";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import { currentWindow } from "../../runtime/window";
import { pageStorage, swrKey, swrPublish, swrRead, swrSubscribe } from "../../settings/cache";
import { useSettings } from "../../settings/useSettings";
import { useSwrScope } from "../../settings/useSwrScope";
import {
  agendaRange,
  agendaStep,
  inviteText,
  periodLabel,
  readView,
  storeView,
  timeText,
  weekStartsOn,
  type AgendaView,
} from "./agenda";
import { AgendaMonthGrid, AgendaTimeGrid } from "./grids";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);
type RangeRecord = { from: string; to: string; meetings: Meeting[] };

function useAgendaData(view: AgendaView, anchor: number, first: number) {
  const app = useApp();
  const web = useMemo(() => app.session.web(), [app.session, app.user?.accessToken, app.webUrl]); // eslint-disable-line react-hooks/exhaustive-deps
  const allowed = app.ready && (app.mode === "mock" || app.user !== null);
  const scope = useSwrScope(app.mode === "supabase" && app.ready ? app.user?.id : undefined);
  const range = useMemo(() => agendaRange(view, anchor, first), [view, anchor, first]);
  const key = scope ? swrKey(scope, "agenda-range") : "";
  const [meetings, setMeetings] = useState<Meeting[]>([]);
  const [live, setLive] = useState<LiveRoom[]>([]);
  const from = range.from.toISOString();
  const to = range.to.toISOString();

  // A cached answer for exactly this range shows at once.
  useEffect(() => {
    if (!key) return;
    const read = () => {
      const cached = swrRead<RangeRecord>(pageStorage(), key)?.v;
      if (cached && cached.from === from && cached.to === to && Array.isArray(cached.meetings))
        setMeetings(cached.meetings);
    };
    read();
    return swrSubscribe((k) => (k === key || k === "*") && read());
  }, [key, from, to]);

  // An answer counts only while its range is still the one shown: a slow one for a week the
  // user has stepped away from would replace the meetings of the week on screen.
  const shown = useRef("");
  shown.current = `${from}/${to}`;
  const refresh = useCallback(() => {
    if (!allowed || !web) return;
    const asked = `${from}/${to}`;
    web.listMeetingsRange(new Date(from), new Date(to)).then(
      (list) => {
        if (shown.current !== asked) return;
        setMeetings(list);
        if (key) swrPublish<RangeRecord>(key, { from, to, meetings: list });
      },
      () => undefined,
    );
    web.listLiveRooms().then(setLive, () => setLive([]));
  }, [allowed, web, from, to, key]);

  useEffect(() => {
    refresh();
    const id = window.setInterval(refresh, 60_000);
    window.addEventListener("focus", refresh);
    return () => (window.clearInterval(id), window.removeEventListener("focus", refresh));
  }, [refresh]);
  return { app, web, allowed, range, meetings, live };
}

function useNow() {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = window.setInterval(() => setNow(Date.now()), 30_000);
    return () => window.clearInterval(id);
  }, []);
  return now;
}

const openRooms = (path: string) => {
  const url = `${ROOMS_BASE_URL}${path}`;
  if (inDesktopShell) quiet(nativeCommands.openUrl(url));
  else window.open(url, "_blank", "noopener");
};

export function AgendaWindow() {
  const { settings } = useSettings();
  useSystemLocale(settings.uiLocale);
  const locale = currentUiLocale();
  const [view, setViewState] = useState<AgendaView>(() => readView(pageStorage()));
  const [anchor, setAnchor] = useState(() => Date.now());
  const [selected, setSelected] = useState<Meeting | null>(null);
  const now = useNow();
  const first = weekStartsOn(locale);
  const { app, web, allowed, range, meetings, live } = useAgendaData(view, anchor, first);
  const brand = useOrgBrand({ ready: app.ready, userId: app.user?.id, backend: web, webBaseUrl: app.webUrl });
  const title = t("cal.title");
  useEffect(() => {
    applyBrand(brand, title, inDesktopShell ? (text) => quiet(currentWindow.setTitle(text)) : undefined);
  }, [brand, title]);
  const setView = (v: AgendaView) => (setViewState(v), storeView(pageStorage(), v));
  const rtl = isRightToLeft(locale);
  const openDay = (day: Date) => (setAnchor(day.getTime()), setView("day"));
  return (
    <div data-agenda data-view={view} className="flex h-screen flex-col bg-bg text-ink">
      <header className="flex items-center gap-2 border-b border-line px-4 py-3">
        {brand?.icon ? (
          <img src={brand.icon} alt="" className="h-8 w-8 rounded-sm" />
        ) : (
          <span className="inline-flex h-8 w-8 items-center justify-center rounded-pill bg-accent-soft text-accent">
            <CalendarIcon size={16} />
          </span>
        )}
        <h1 className="font-head text-h2">{title}</h1>
        {brand && <span className="text-caption text-muted">{brand.name}</span>}
        <Button variant="secondary" size="sm" onClick={() => setAnchor(Date.now())}>
          {t("cal.today")}
        </Button>
        {([-1, 1] as const).map((by) => (
          <button
            key={by}
            type="button"
            data-step={by}
            aria-label={t(by < 0 ? "cal.prev" : "cal.next")}
            title={t(by < 0 ? "cal.prev" : "cal.next")}
            onClick={() => setAnchor((a) => agendaStep(view, a, by))}
            className="inline-flex h-7 w-7 items-center justify-center rounded-pill bg-surface-2"
          >
            {by < 0 !== rtl ? <ChevronLeftIcon /> : <ChevronRightIcon />}
          </button>
        ))}
        <span data-period className="font-head text-h3">
          {periodLabel(view, range.days, locale)}
        </span>
        <span className="ml-auto" />
        <Segmented<AgendaView>
          size="sm"
          value={view}
          onChange={setView}
          options={(["day", "week", "month"] as const).map((v) => ({ value: v, label: t(`cal.${v}`) }))}
        />
        <Button size="sm" onClick={() => openRooms("/new")}>
          {t("cal.new")}
        </Button>
      </header>
      <LiveStrip live={live} allowed={allowed} onJoin={(id) => void openMeetingFor(app, id)} />
      <div className="flex min-h-0 flex-1">
        <div className="min-w-0 flex-1 overflow-hidden">
          {view === "month" ? (
            <AgendaMonthGrid
              days={range.days}
              anchor={anchor}
              meetings={meetings}
              now={now}
              locale={locale}
              onDay={openDay}
              onSelect={setSelected}
            />
          ) : (
            <AgendaTimeGrid days={range.days} meetings={meetings} now={now} locale={locale} onSelect={setSelected} />
          )}
        </div>
        {selected && (
          <DetailPanel
            meeting={selected}
            locale={locale}
            onClose={() => setSelected(null)}
            onJoin={() => void openMeetingFor(app, selected.id)}
          />
        )}
      </div>
    </div>
  );
}

function PeopleGlyph() {
  return (
    <svg aria-hidden width={12} height={12} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2">
      <circle cx="9" cy="8" r="3.5" />
      <path d="M2.5 20a6.5 6.5 0 0 1 13 0M16 4.5a3.5 3.5 0 0 1 0 7M18 14a6 6 0 0 1 3.5 6" />
    </svg>
  );
}

function LiveStrip({ live, allowed, onJoin }: { live: LiveRoom[]; allowed: boolean; onJoin: (id: string) => void }) {
  return (
    <section data-live className="flex items-center gap-2 border-b border-line px-4 py-2">
      <h2 className="shrink-0 text-caption font-semibold text-ink-2">{t("agenda.live")}</h2>
      {live.length === 0 ? (
        <span className="text-caption text-muted">{t(allowed ? "agenda.live.none" : "account.required")}</span>
      ) : (
        // However many rooms are live, they scroll in their own row rather than widen the window.
        <div data-live-list className="flex min-w-0 flex-1 items-center gap-2 overflow-x-auto">
          {live.map((r) => (
            <span
              key={r.id}
              data-live-room
              className="inline-flex shrink-0 items-center gap-2 rounded-pill bg-surface-2 px-3 py-1 text-caption"
            >
              <span className="h-2 w-2 animate-pulse rounded-pill bg-accent" />
              <span className="max-w-[220px] truncate">
                {r.title || t("agenda.live.of", { name: r.ownerName || "—" })}
              </span>
              <span className="inline-flex items-center gap-1 text-muted">
                <PeopleGlyph />
                {r.participants}
              </span>
              <Button size="sm" onClick={() => onJoin(r.id)}>
                {t("agenda.join")}
              </Button>
            </span>
          ))}
        </div>
      )}
    </section>
  );
}

function DetailPanel({
  meeting,
  locale,
  onClose,
  onJoin,
}: {
  meeting: Meeting;
  locale: string;
  onClose: () => void;
  onJoin: () => void;
}) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number>();
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const end = meeting.startsAt + meeting.durationMin * 60_000;
  const date = new Date(meeting.startsAt).toLocaleDateString(locale, {
    weekday: "long",
    day: "numeric",
    month: "long",
    year: "numeric",
  });
  const copy = () => {
    const text = inviteText(t("cal.invite"), meeting, t("agenda.untitled"), locale);
    const done = () => {
      setCopied(true);
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setCopied(false), 1800);
    };
    const pending = inDesktopShell ? nativeCommands.copyText(text) : navigator.clipboard.writeText(text);
    pending.then(done, () => undefined);
  };
  return (
    <aside data-detail className="flex w-[320px] shrink-0 flex-col gap-2 border-l border-line bg-surface p-4">
      <div className="flex items-start gap-2">
        <h2 className="flex-1 font-head text-h3">{meeting.title || t("agenda.untitled")}</h2>
        <button type="button" aria-label={t("cal.close")} onClick={onClose} className="text-muted">
          <CloseIcon />
        </button>
      </div>
      <p className="text-body">{date.charAt(0).toLocaleUpperCase() + date.slice(1)}</p>
      <p className="text-body text-ink-2">
        {timeText(meeting.startsAt, locale)} – {timeText(end, locale)}
      </p>
      <p className="font-mono text-caption text-muted">{meeting.id}</p>
      {meeting.status !== "ended" && <Button onClick={onJoin}>{t("cal.joinApp")}</Button>}
      <Button variant="secondary" onClick={() => openRooms(`/${encodeURIComponent(meeting.id)}`)}>
        {t("agenda.browser")}
      </Button>
      <Button variant="secondary" onClick={copy}>
        {t(copied ? "cal.copied" : "cal.copyInvite")}
      </Button>
    </aside>
  );
}
