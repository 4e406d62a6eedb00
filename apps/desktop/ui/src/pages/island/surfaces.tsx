// The island's surfaces around the translation: pops, the meeting view, the bell, reminders,
// notices, the call offer and the tour, composed for IslandApp.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import type { useApp } from "../../auth/useApp";
import { translate } from "../../i18n/translate";
import { inDesktopShell, nativeCommands, nativeEvents } from "../../runtime/bridge";
import type { PageSettings } from "../../settings/types";
import type { EngineShell } from "../../state/types";
import { feedEntryOfMeeting, pushFeed } from "../../captions/feed";
import { pairFromFeed, readCaptionMode, type CaptionFeedEntry } from "../../captions/pairs";
import {
  CableNotice, CallOfferRow, LegalNotice, MeetingCloseCard, MeetingPill, MeetingView, MinutesNotice, NotificationsCard, ReminderCard,
} from "./cards";
import type { StartIssue } from "./issues";
import { LangCard } from "./LangCard";
import { mineOf, otherLangsOf, targetOf } from "./langs";
import { dockAction } from "./meeting";
import { CloseMenu, EventsCard, HearingCard, LangSuggestCard, OpacityCard, ProfileButton, ProfileCard, TourTip } from "./menus";
import { noticeOf } from "./notices";
import { plainText, reminderKey, unreadCount, type UpcomingMeeting } from "./notifications";
import type { IslandView, PopName } from "./shell";
import type { TourBackend, TourContext } from "./tour";
import { openMeetingFor, ROOMS_BASE_URL } from "../../rooms";
import { useEventsLink } from "./useEventsLink";
import { useIslandWorld } from "./useIslandWorld";
import { useTour } from "./useTour";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

type Input = {
  app: ReturnType<typeof useApp>; engine: EngineShell; settings: PageSettings; loaded: boolean;
  update: (patch: Partial<PageSettings>) => void; issue: StartIssue | null; cableMissing: boolean;
  opened: boolean; setOpened: (v: boolean) => void; view: IslandView; showToast: (text: string) => void;
};

function useMeetingCaptions(open: boolean) {
  const [feed, setFeed] = useState<CaptionFeedEntry[]>([]);
  useEffect(() => {
    if (!open || !inDesktopShell) return setFeed([]);
    const stop = nativeEvents.onMeetingCaption((ev) => {
      const entry = feedEntryOfMeeting(ev, Date.now());
      if (entry) setFeed((f) => pushFeed(f, entry));
    });
    return () => void stop.then((f) => f()).catch(() => undefined);
  }, [open]);
  return feed;
}

export function useSurfaces(x: Input) {
  const { app, engine, settings, update } = x;
  const [pop, setPop] = useState<PopName | null>(null);
  const [handled, setHandled] = useState<Set<string>>(() => new Set());
  const [minutesOpen, setMinutesOpen] = useState(false);
  const version = typeof (app.info as { version?: unknown }).version === "string" ? (app.info as { version: string }).version : "";
  const world = useIslandWorld({
    app, engine, settings, loaded: x.loaded, issue: x.issue, cableMissing: x.cableMissing, version,
    detectCalls: x.view === "transcript",
  });
  const { meeting, dock, call, bell, minutes, legal } = world;
  const [cable, setCable] = useState({ installing: false, error: "" });
  const installCable = () => {
    if (!inDesktopShell || cable.installing) return;
    setCable({ installing: true, error: "" });
    nativeCommands.installVbcable().then(
      () => setCable({ installing: false, error: "" }),
      (e: unknown) => setCable({ installing: false, error: plainText(String(e), 200) }),
    );
  };
  const running = engine.state.status === "running";
  const roomSession = Boolean(engine.sessions.room);
  const meetingShown = meeting.status.open && !roomSession;
  const closePop = useCallback(() => setPop(null), []);
  const toggle = (name: PopName) => setPop((cur) => (cur === name ? null : name));

  const notice = noticeOf({
    issue: x.issue, roomPaused: false, legalPending: legal.pending, translating: running, roomSession, phoneCall: false,
    cableAlert: x.cableMissing && settings.translateOut, minutesOpen: minutesOpen || (engine.state.errorCode === "no_minutes" && !handled.has("minutes-cut")),
  });
  const ctx: TourContext = useMemo(() => ({
    original: settings.voiceMode === "original", inRoom: roomSession, camera: false, phoneVisible: false, phoneReason: "hidden",
  }), [settings.voiceMode, roomSession]);
  const tour = useTour({
    loaded: x.loaded, settings, update, backend: (app.backend ?? null) as TourBackend | null, uid: app.user?.id ?? "", ctx,
    idle: pop === null, busy: running || engine.state.status === "starting" || roomSession || meeting.status.open,
    held: notice !== null || app.mfaPending || (inDesktopShell && !settings.onboardingDone),
    shown: x.view === "transcript" && pop === null && !meeting.status.open && !roomSession,
    surfaceOpen: pop !== null, open: () => x.setOpened(true), closeSurfaces: () => setPop(null), row: () => document.querySelector<HTMLElement>("[data-tour-row]"),
  });

  const link = useEventsLink({ open: pop === "link", web: world.web, engine, visibility: settings.roomVisibility, name: app.profile?.displayName ?? "" });

  const openMeeting = (room: string, _url: string, key?: string) => {
    if (key) setHandled((h) => new Set(h).add(key));
    setPop(null);
    void openMeetingFor(app, room).catch(() => false);
  };
  // Installs the known update, checking first when none is known; never while translating.
  const installUpdate = () => {
    const { updater } = world;
    if (world.translating) return x.showToast(translate("island.update.busy"));
    if (updater.available) return void updater.install();
    void updater.check().then((found) => (found ? updater.install() : x.showToast(translate("update.upToDate"))));
  };
  const openInBrowser = (room: string, url: string, key?: string) => {
    if (key) setHandled((h) => new Set(h).add(key));
    setPop(null);
    if (inDesktopShell) quiet(nativeCommands.openUrl(url || `${ROOMS_BASE_URL}/${encodeURIComponent(room)}`));
  };
  const quit = () => {
    void world.hostedWeb?.sendPresence({ version, offline: true }).catch(() => undefined);
    if (inDesktopShell) quiet(nativeCommands.quit());
  };

  const user = app.user;
  const pillLead: ReactNode = (
    <>
      {user && <ProfileButton name={user.name} email={user.email} picture={user.avatarUrl} onPress={() => (x.setOpened(true), toggle("profile"))} />}
      {meeting.status.open && !roomSession && <MeetingPill meeting={meeting.status} now={meeting.now} />}
    </>
  );
  const unread = unreadCount(bell.list);
  const stripActions: ReactNode = (
    <>
      <button type="button" data-tour="monitor" className="text-caption text-ink-2" title={translate("hear.title")} onClick={() => toggle("monitor")}>🎧</button>
      <button type="button" data-tour="events" className="text-caption text-ink-2" title={translate("link.title")} onClick={() => toggle("link")}>🔗</button>
      <button type="button" data-tour="bell" data-bell={unread} className="relative text-caption text-ink-2" title={translate("notif.title")} onClick={() => toggle("notifs")}>
        🔔{unread > 0 && <span className="absolute -right-2 -top-1 rounded-pill bg-danger px-1 text-micro text-on-accent">{unread}</span>}
      </button>
      <button type="button" data-close-menu-button className="text-caption text-ink-2" title={translate("island.menu.hide")} onClick={() => toggle("close")}>⋯</button>
    </>
  );

  const cut = engine.state.errorCode === "no_minutes";
  const level = minutes.view?.level ?? null;
  useEffect(() => {
    if (level !== null && level !== "empty") setMinutesOpen(false);
  }, [level]);
  const stripExtras: ReactNode = (
    <>
      {call.offer && pop === null && !tour.running && (
        <CallOfferRow onLater={call.dismiss} onInvite={() => (call.dismiss(), x.setOpened(true), inDesktopShell && quiet(nativeCommands.openWindow("sala", { mode: "create", kind: "call" })))} />
      )}
      {notice === "legal" && <LegalNotice onClose={legal.dismiss} onOpen={legal.open} />}
      {notice === "cable" && <CableNotice installing={cable.installing} error={cable.error} onInstall={installCable} />}
      {notice === "minutes" && (
        <MinutesNotice never={minutes.view?.balance.neverHadMinutes === true && !cut} cut={cut} busy={minutes.busy}
          onClose={() => (setMinutesOpen(false), setHandled((h) => new Set(h).add("minutes-cut")))}
          onBuy={() => void minutes.openBilling()} onChangePlan={() => inDesktopShell && quiet(nativeCommands.openSettings())} />
      )}
    </>
  );

  const mode = readCaptionMode(settings.captionMode);
  const meetingFeed = useMeetingCaptions(meeting.status.open);
  const meetingView: ReactNode = meetingShown ? (
    <MeetingView meeting={meeting.status} now={meeting.now} picture={user?.avatarUrl ?? ""} name={user?.name ?? ""} dock={dock}
      captionMode={mode} pairs={meetingFeed.filter((e) => meeting.now - e.at < 30_000).map(pairFromFeed)}
      onLeave={meeting.leave} onBack={meeting.focus} actions={stripActions} />
  ) : null;

  return {
    x, pop, setPop, closePop, world, tour, link, pillLead, stripActions, stripExtras, meetingView, tourRunning: tour.running,
    handled, setHandled, openMeeting, openInBrowser, installUpdate, quit, minutesOpen, setMinutesOpen,
    openLangs: () => (x.setOpened(true), toggle("lang")),
    // A drag of the docked island first undocks it.
    beforeDrag: () => dock.docked && dock.release(),
    minutesGate: { refused: !minutes.gate.allowed, open: () => (x.setOpened(true), setMinutesOpen(true)) },
  };
}

export type SurfacesModel = ReturnType<typeof useSurfaces>;

export function IslandSurfaces({ model }: { model: SurfacesModel }) {
  const { x, pop, setPop, world, tour, link } = model;
  const { settings, update, engine, app } = x;
  const { meeting, dock, bell, reminders, minutes, updater } = world;
  const soon: UpcomingMeeting | null = reminders.soon;
  const soonKey = soon ? reminderKey(soon) : "";
  const inSoonRoom = soon !== null && (world.meetingRoom === soon.id || world.browserRoom.room === soon.id);
  const showReminder = soon !== null && !model.handled.has(soonKey) && !inSoonRoom && !tour.running && pop === null && !meeting.status.open && !meeting.asking;
  const mine = mineOf(settings.myLang, settings.uiLocale || "pt-BR");
  const target = targetOf(settings.targetLang, mine);
  const user = app.user;
  return (
    <>
      {tour.step && (
        <div data-tour-row className="relative w-[660px]">
          {tour.centre !== null && (
            <TourTip step={tour.step} index={tour.index} total={tour.total} anchorCentre={tour.centre} vmicName="Tolvera"
              onSkip={tour.finish} onNext={tour.advance} />
          )}
        </div>
      )}
      {meeting.asking && <MeetingCloseCard title={meeting.status.title} onStay={meeting.stay} onLeave={meeting.leave} />}
      {engine.langSuggest && pop === null && (
        <LangSuggestCard lang={engine.langSuggest} onNo={engine.dismissLangSuggest} onYes={() => {
          engine.dismissLangSuggest();
          update({ myLang: engine.langSuggest });
          if (engine.sessions.room && inDesktopShell) quiet(nativeCommands.setSalaSpeaks(engine.langSuggest));
        }} />
      )}
      {pop === "lang" && (
        <div data-pop-card className="mx-auto">
          <LangCard update={update} mine={mine} target={target} others={otherLangsOf(settings.otherLangs, mine, target)}
            translateIn={settings.translateIn} voiceMode={settings.voiceMode} onClose={() => setPop(null)} inRoom={Boolean(engine.sessions.room)}
            onVoiceMode={(m) => update({ voiceMode: m })} voiceName="" onlyMe={world.onlyMe} voiceUnrecognized={engine.voiceUnrecognized} />
        </div>
      )}
      {pop === "monitor" && <HearingCard monitor={settings.monitor} onChange={(monitor) => update({ monitor })} />}
      {pop === "notifs" && (
        <NotificationsCard list={bell.list} now={Date.now()} onRead={bell.read} onClear={bell.clear} translating={world.translating}
          onUpdate={model.installUpdate}
          onJoinApp={(room) => model.openMeeting(room, "")} onBrowser={(room) => model.openInBrowser(room, "")} onBuy={() => void minutes.openBilling()} />
      )}
      {pop === "close" && (
        <CloseMenu dock={dockAction(dock)} onDock={() => (dock.target ? dock.release() : dock.attach(), setPop(null))} onOpacity={() => setPop("opacity")}
          onHide={() => (setPop(null), x.setOpened(false), inDesktopShell && quiet(nativeCommands.hideBar()))} onQuit={model.quit} />
      )}
      {pop === "opacity" && <OpacityCard value={settings.barOpacity} onChange={(v) => update({ barOpacity: v })} />}
      {pop === "profile" && user && (
        <ProfileCard name={user.name} email={user.email} picture={user.avatarUrl} secondsLeft={minutes.view?.secondsLeft ?? null}
          level={minutes.view?.level ?? null} error={minutes.error} planName={minutes.view?.balance.plan?.name ?? ""} ratio={world.ratio}
          update={updater.available && !updater.installing ? updater.available.version : null}
          translating={world.translating} onHome={() => void minutes.openWeb("/")} onBuy={() => void minutes.openBilling()}
          onTour={() => (setPop(null), tour.request(() => x.showToast(translate("tour.wait"))))} onUpdate={() => void updater.install()}
          onSignOut={() => void app.session.signOut().catch(() => undefined)} toast={x.showToast} />
      )}
      {pop === "link" && (
        <EventsCard event={link.event} registration={link.registration} roster={engine.room}
          onCopy={(url) => inDesktopShell && nativeCommands.copyText(url).then(() => x.showToast(translate("bar.link.copied")), () => undefined)}
          onPrep={(slug) => minutes.openWeb(`/prep/${encodeURIComponent(slug)}`)} onNew={() => minutes.openWeb("/events")} />
      )}
      {showReminder && soon && (
        <ReminderCard meeting={soon} now={reminders.now} onLater={() => model.setHandled((h) => new Set(h).add(soonKey))}
          onBrowser={() => model.openInBrowser(soon.id, soon.url, soonKey)} onJoinApp={() => model.openMeeting(soon.id, soon.url, soonKey)} />
      )}
      <span hidden data-reminder-title>{soon ? plainText(soon.title) : ""}</span>
    </>
  );
}
