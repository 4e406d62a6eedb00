// The island's surfaces around the translation: pops, the meeting view, the bell, reminders,
// notices, the call offer and the tour, composed for IslandApp.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { publicName } from "../../auth/types";
import type { useApp } from "../../auth/useApp";
import { translate } from "../../i18n/translate";
import { inDesktopShell, nativeCommands, nativeEvents } from "../../runtime/bridge";
import type { LanguagePair } from "../../settings/languagePair";
import type { PageSettings } from "../../settings/types";
import type { EngineShell, EngineSource } from "../../state/types";
import { feedEntryOfMeeting, pushFeed } from "../../captions/feed";
import { pairFromFeed, readCaptionMode, type CaptionFeedEntry } from "../../captions/pairs";
import { CameraButton, CameraCard, CameraRow } from "./CameraCard";
import {
  CableNotice,
  CallOfferRow,
  LegalNotice,
  MeetingCloseCard,
  MeetingPill,
  MeetingView,
  MinutesNotice,
  NotificationsCard,
  ReminderCard,
} from "./cards";
import type { StartIssue } from "./issues";
import { LangCard } from "./LangCard";
import { dockAction } from "./meeting";
import {
  CloseMenu,
  EventsCard,
  HearingCard,
  LangSuggestCard,
  OpacityCard,
  ProfileButton,
  ProfileCard,
  TourTip,
} from "./menus";
import { noticeOf } from "./notices";
import { plainText, reminderKey, unreadCount, type UpcomingMeeting } from "./notifications";
import type { IslandView, PopName } from "./shell";
import type { TourBackend, TourContext } from "./tour";
import { openMeetingFor, ROOMS_BASE_URL } from "../../rooms";
import { useEventsLink } from "./useEventsLink";
import { useIslandWorld } from "./useIslandWorld";
import { useTour } from "./useTour";
import { useIslandCamera, type IslandCamera } from "./useCamera";
import { BellIcon, HeadphonesIcon, LinkIcon, MoreIcon } from "../../kit/icons";
import { voiceChoiceLabel } from "../../voice";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

type Input = {
  app: ReturnType<typeof useApp>;
  engine: EngineShell;
  source: EngineSource;
  settings: PageSettings;
  loaded: boolean;
  update: (patch: Partial<PageSettings>) => void;
  issue: StartIssue | null;
  cablePresent: boolean | null;
  cableMissing: boolean;
  opened: boolean;
  setOpened: (v: boolean) => void;
  view: IslandView;
  showToast: (text: string) => void;
  langs: LanguagePair;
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

type World = ReturnType<typeof useIslandWorld>;
type SetPop = (pop: PopName | null) => void;
type SetHandled = (change: (handled: Set<string>) => Set<string>) => void;

// Leaving for a meeting or a room's page, updating and quitting: each closes what it came from.
function surfaceActions(x: Input, world: World, version: string, setPop: SetPop, setHandled: SetHandled) {
  const handle = (key?: string) => key && setHandled((h) => new Set(h).add(key));
  return {
    openMeeting: (room: string, _url: string, key?: string) => {
      handle(key);
      setPop(null);
      void openMeetingFor(x.app, room).catch(() => false);
    },
    // Installs the known update, checking first when none is known; never while translating.
    installUpdate: () => {
      const { updater } = world;
      if (world.translating) return x.showToast(translate("island.update.busy"));
      if (updater.available) return void updater.install();
      void updater.check().then((found) => (found ? updater.install() : x.showToast(translate("update.upToDate"))));
    },
    openInBrowser: (room: string, url: string, key?: string) => {
      handle(key);
      setPop(null);
      if (inDesktopShell) quiet(nativeCommands.openUrl(url || `${ROOMS_BASE_URL}/${encodeURIComponent(room)}`));
    },
    quit: () => {
      void world.hostedWeb?.sendPresence({ version, offline: true }).catch(() => undefined);
      if (inDesktopShell) quiet(nativeCommands.quit());
    },
  };
}

function useCableInstall() {
  const [cable, setCable] = useState({ installing: false, error: "" });
  const install = () => {
    if (!inDesktopShell || cable.installing) return;
    setCable({ installing: true, error: "" });
    nativeCommands.installVbcable().then(
      () => setCable({ installing: false, error: "" }),
      (e: unknown) => setCable({ installing: false, error: plainText(String(e), 200) }),
    );
  };
  return { ...cable, install };
}

// What leads the island's pill: the profile button and the meeting under way.
function PillLead({
  user,
  onProfile,
  meeting,
}: {
  user: Input["app"]["user"];
  onProfile: () => void;
  meeting: World["meeting"] | null;
}) {
  return (
    <>
      {user && <ProfileButton name={user.name} email={user.email} picture={user.avatarUrl} onPress={onProfile} />}
      {meeting && <MeetingPill meeting={meeting.status} now={meeting.now} />}
    </>
  );
}

function StripActions({ unread, toggle }: { unread: number; toggle: (name: PopName) => void }) {
  return (
    <>
      <button
        type="button"
        data-tour="monitor"
        className="text-caption text-ink-2"
        title={translate("hear.title")}
        onClick={() => toggle("monitor")}
      >
        <HeadphonesIcon />
      </button>
      <button
        type="button"
        data-tour="events"
        className="text-caption text-ink-2"
        title={translate("link.title")}
        onClick={() => toggle("link")}
      >
        <LinkIcon />
      </button>
      <button
        type="button"
        data-tour="bell"
        data-bell={unread}
        className="relative text-caption text-ink-2"
        title={translate("notif.title")}
        onClick={() => toggle("notifs")}
      >
        <BellIcon />
        {unread > 0 && (
          <span className="absolute -right-2 -top-1 rounded-pill bg-danger px-1 text-micro text-on-accent">
            {unread}
          </span>
        )}
      </button>
      <button
        type="button"
        data-close-menu-button
        className="text-caption text-ink-2"
        title={translate("island.menu.more")}
        aria-haspopup="menu"
        onClick={() => toggle("close")}
      >
        <MoreIcon />
      </button>
    </>
  );
}

type ExtrasProps = {
  world: World;
  notice: ReturnType<typeof noticeOf>;
  cut: boolean;
  offer: boolean;
  setOpened: (v: boolean) => void;
  cable: ReturnType<typeof useCableInstall>;
  cameraRow: ReactNode;
  onMinutesClose: () => void;
};

// The rows under the strip: the call offer and the one notice shown.
function StripExtras({ world, notice, cut, offer, setOpened, cable, cameraRow, onMinutesClose }: ExtrasProps) {
  const { call, legal, minutes } = world;
  return (
    <>
      {offer && (
        <CallOfferRow
          onLater={call.dismiss}
          onInvite={() => (
            call.dismiss(),
            setOpened(true),
            inDesktopShell && quiet(nativeCommands.openWindow("sala", { mode: "create", kind: "call" }))
          )}
        />
      )}
      {notice === "legal" && <LegalNotice onClose={legal.dismiss} onOpen={legal.open} />}
      {notice === "cable" && (
        <CableNotice installing={cable.installing} error={cable.error} onInstall={cable.install} />
      )}
      {notice === "minutes" && (
        <MinutesNotice
          never={minutes.view?.balance.neverHadMinutes === true && !cut}
          cut={cut}
          busy={minutes.busy}
          onClose={onMinutesClose}
          onBuy={() => void minutes.openBilling()}
          onChangePlan={() => inDesktopShell && quiet(nativeCommands.openSettings())}
        />
      )}
      {cameraRow}
    </>
  );
}

// The meeting under way, expanded, with its captions of the last 30 s.
function useMeetingViewOf(
  shown: boolean,
  world: World,
  user: Input["app"]["user"],
  captionMode: ReturnType<typeof readCaptionMode>,
  actions: ReactNode,
): ReactNode {
  const { meeting, dock } = world;
  const feed = useMeetingCaptions(meeting.status.open);
  if (!shown) return null;
  return (
    <MeetingView
      meeting={meeting.status}
      now={meeting.now}
      picture={user?.avatarUrl ?? ""}
      name={user?.name ?? ""}
      dock={dock}
      captionMode={captionMode}
      pairs={feed.filter((e) => meeting.now - e.at < 30_000).map(pairFromFeed)}
      onLeave={meeting.leave}
      onBack={meeting.focus}
      actions={actions}
    />
  );
}

// The camera, its button and its row: a block for missing minutes opens the minutes notice,
// any other the card.
function useSurfaceCamera(
  x: Input,
  world: World,
  version: string,
  pop: { pop: PopName | null; setPop: SetPop; toggle: (name: PopName) => void },
  setMinutesOpen: (open: boolean) => void,
): { camera: IslandCamera; cameraRow: ReactNode; cameraButton: ReactNode } {
  const { setOpened } = x;
  const { setPop } = pop;
  const openCard = useCallback(() => (setOpened(true), setPop("camera")), [setOpened, setPop]);
  const openMinutesNotice = useCallback(() => (setOpened(true), setMinutesOpen(true)), [setOpened, setMinutesOpen]);
  const camera = useIslandCamera({
    app: x.app,
    engine: x.engine,
    source: x.source,
    settings: x.settings,
    minutes: world.minutes,
    version,
    openCard,
    openMinutesNotice,
  });
  const cardOpen = pop.pop === "camera";
  return {
    camera,
    cameraRow: cardOpen ? null : <CameraRow camera={camera} onOpen={openCard} />,
    cameraButton: <CameraButton camera={camera} cardOpen={cardOpen} onPress={() => pop.toggle("camera")} />,
  };
}

// The tour runs only while the island is idle and nothing else asks for attention.
function useSurfaceTour(
  x: Input,
  pop: PopName | null,
  setPop: SetPop,
  noticeShown: boolean,
  meetingOpen: boolean,
  camera: boolean,
) {
  const { app, engine, settings } = x;
  const roomSession = Boolean(engine.sessions.room);
  const ctx: TourContext = useMemo(
    () => ({
      original: settings.voiceMode === "original",
      inRoom: roomSession,
      camera,
      phoneVisible: false,
      phoneReason: "hidden",
    }),
    [settings.voiceMode, roomSession, camera],
  );
  const status = engine.state.status;
  return useTour({
    loaded: x.loaded,
    settings,
    update: x.update,
    backend: (app.backend ?? null) as TourBackend | null,
    uid: app.user?.id ?? "",
    ctx,
    idle: pop === null,
    busy: status === "running" || status === "starting" || roomSession || meetingOpen,
    held: noticeShown || app.mfaPending || (inDesktopShell && !settings.onboardingDone),
    shown: x.view === "transcript" && pop === null && !meetingOpen && !roomSession,
    surfaceOpen: pop !== null,
    open: () => x.setOpened(true),
    closeSurfaces: () => setPop(null),
    row: () => document.querySelector<HTMLElement>("[data-tour-row]"),
  });
}

export function useSurfaces(x: Input) {
  const { app, engine, settings } = x;
  const [pop, setPop] = useState<PopName | null>(null);
  const [handled, setHandled] = useState<Set<string>>(() => new Set());
  const [minutesOpen, setMinutesOpen] = useState(false);
  const version =
    typeof (app.info as { version?: unknown }).version === "string" ? (app.info as { version: string }).version : "";
  const world = useIslandWorld({
    app,
    engine,
    source: x.source,
    settings,
    loaded: x.loaded,
    issue: x.issue,
    cablePresent: x.cablePresent,
    version,
    detectCalls: x.view === "transcript",
  });
  const { meeting, dock, call, bell, legal } = world;
  const cable = useCableInstall();
  const running = engine.state.status === "running";
  const roomSession = Boolean(engine.sessions.room);
  const meetingShown = meeting.status.open && !roomSession;
  const closePop = useCallback(() => setPop(null), []);
  const toggle = (name: PopName) => setPop((cur) => (cur === name ? null : name));

  const notice = noticeOf({
    issue: x.issue,
    roomPaused: false,
    legalPending: legal.pending,
    translating: running,
    roomSession,
    phoneCall: false,
    cableAlert: x.cableMissing && settings.translateOut,
    minutesOpen: minutesOpen || (engine.state.errorCode === "no_minutes" && !handled.has("minutes-cut")),
  });
  const { camera, cameraRow, cameraButton } = useSurfaceCamera(
    x,
    world,
    version,
    { pop, setPop, toggle },
    setMinutesOpen,
  );
  const tour = useSurfaceTour(x, pop, setPop, notice !== null, meeting.status.open, camera.supported);

  const link = useEventsLink({
    open: pop === "link",
    web: world.web,
    engine,
    visibility: settings.roomVisibility,
    name: publicName(app.profile, app.user),
  });

  const { openMeeting, installUpdate, openInBrowser, quit } = surfaceActions(x, world, version, setPop, setHandled);

  const user = app.user;
  const pillLead: ReactNode = (
    <PillLead
      user={user}
      onProfile={() => (x.setOpened(true), toggle("profile"))}
      meeting={meetingShown ? meeting : null}
    />
  );
  const stripActions: ReactNode = <StripActions unread={unreadCount(bell.list)} toggle={toggle} />;

  const cut = engine.state.errorCode === "no_minutes";
  const level = world.minutes.view?.level ?? null;
  useEffect(() => {
    if (level !== null && level !== "empty") setMinutesOpen(false);
  }, [level]);
  const stripExtras: ReactNode = (
    <StripExtras
      world={world}
      notice={notice}
      cut={cut}
      offer={call.offer && pop === null && !tour.running}
      setOpened={x.setOpened}
      cable={cable}
      cameraRow={cameraRow}
      onMinutesClose={() => (setMinutesOpen(false), setHandled((h) => new Set(h).add("minutes-cut")))}
    />
  );

  const meetingView = useMeetingViewOf(meetingShown, world, user, readCaptionMode(settings.captionMode), stripActions);

  return {
    x,
    pop,
    setPop,
    closePop,
    world,
    tour,
    link,
    pillLead,
    stripActions,
    stripExtras,
    meetingView,
    camera,
    cameraRow,
    cameraButton,
    tourRunning: tour.running,
    handled,
    setHandled,
    openMeeting,
    openInBrowser,
    installUpdate,
    quit,
    minutesOpen,
    setMinutesOpen,
    openLangs: () => (x.setOpened(true), toggle("lang")),
    // A drag of the docked island first undocks it.
    beforeDrag: () => dock.docked && dock.release(),
    minutesGate: { refused: !world.minutes.gate.allowed, open: () => (x.setOpened(true), setMinutesOpen(true)) },
  };
}

export type SurfacesModel = ReturnType<typeof useSurfaces>;

export function IslandSurfaces({ model }: { model: SurfacesModel }) {
  const { pop, world, tour } = model;
  const { update, engine } = model.x;
  const { meeting, reminders } = world;
  const soon: UpcomingMeeting | null = reminders.soon;
  const soonKey = soon ? reminderKey(soon) : "";
  const inSoonRoom = soon !== null && (world.meetingRoom === soon.id || world.browserRoom.room === soon.id);
  const showReminder =
    soon !== null &&
    !model.handled.has(soonKey) &&
    !inSoonRoom &&
    !tour.running &&
    pop === null &&
    !meeting.status.open &&
    !meeting.asking;
  const { mine, target, others } = model.x.langs;
  return (
    <>
      {tour.step && (
        <div data-tour-row className="relative w-[660px]">
          {tour.centre !== null && (
            <TourTip
              step={tour.step}
              index={tour.index}
              total={tour.total}
              anchorCentre={tour.centre}
              vmicName="Tolvera"
              onSkip={tour.finish}
              onNext={tour.advance}
            />
          )}
        </div>
      )}
      {meeting.asking && (
        <MeetingCloseCard title={meeting.status.title} onStay={meeting.stay} onLeave={meeting.leave} />
      )}
      {engine.langSuggest && pop === null && (
        <LangSuggestCard
          lang={engine.langSuggest}
          onNo={engine.dismissLangSuggest}
          onYes={() => {
            engine.dismissLangSuggest();
            update({ myLang: engine.langSuggest });
            if (engine.sessions.room && inDesktopShell) quiet(nativeCommands.setSalaSpeaks(engine.langSuggest));
          }}
        />
      )}
      <PopCard model={model} mine={mine} target={target} others={others} />
      {showReminder && soon && (
        <ReminderCard
          meeting={soon}
          now={reminders.now}
          onLater={() => model.setHandled((h) => new Set(h).add(soonKey))}
          onBrowser={() => model.openInBrowser(soon.id, soon.url, soonKey)}
          onJoinApp={() => model.openMeeting(soon.id, soon.url, soonKey)}
        />
      )}
      <span hidden data-reminder-title>
        {soon ? plainText(soon.title) : ""}
      </span>
    </>
  );
}

// The one card a strip button opened.
function PopCard({
  model,
  mine,
  target,
  others,
}: {
  model: SurfacesModel;
  mine: string;
  target: string;
  others: string[];
}) {
  const { x, pop, setPop, world, tour, link } = model;
  const { settings, update, engine, app } = x;
  const { dock, bell, minutes, updater } = world;
  const user = app.user;
  return (
    <>
      {pop === "lang" && (
        <div data-pop-card className="mx-auto">
          <LangCard
            update={update}
            mine={mine}
            target={target}
            others={others}
            translateIn={settings.translateIn}
            voiceMode={settings.voiceMode}
            onClose={() => setPop(null)}
            inRoom={Boolean(engine.sessions.room)}
            onVoiceMode={(m) => update({ voiceMode: m })}
            voiceName={voiceChoiceLabel(app)}
            account={app}
            onlyMe={world.onlyMe}
            voiceUnrecognized={engine.voiceUnrecognized}
          />
        </div>
      )}
      {pop === "camera" && (
        <CameraCard
          camera={model.camera}
          aiBadge={settings.aiBadge !== false}
          onAiBadge={(on) => update({ aiBadge: on })}
          onBilling={() => (model.camera.clearBlock(), void minutes.openBilling())}
          onClose={() => setPop(null)}
        />
      )}
      {pop === "monitor" && <HearingCard monitor={settings.monitor} onChange={(monitor) => update({ monitor })} />}
      {pop === "notifs" && (
        <NotificationsCard
          list={bell.list}
          now={Date.now()}
          onRead={bell.read}
          onClear={bell.clear}
          translating={world.translating}
          onUpdate={model.installUpdate}
          onJoinApp={(room) => model.openMeeting(room, "")}
          onBrowser={(room) => model.openInBrowser(room, "")}
          onBuy={() => void minutes.openBilling()}
        />
      )}
      {pop === "close" && (
        <CloseMenu
          dock={dockAction(dock)}
          onDock={() => (dock.target ? dock.release() : dock.attach(), setPop(null))}
          onOpacity={() => setPop("opacity")}
          onHide={() => (setPop(null), x.setOpened(false), inDesktopShell && quiet(nativeCommands.hideBar()))}
          onQuit={model.quit}
        />
      )}
      {pop === "opacity" && <OpacityCard value={settings.barOpacity} onChange={(v) => update({ barOpacity: v })} />}
      {pop === "profile" && user && (
        <ProfileCard
          name={user.name}
          email={user.email}
          picture={user.avatarUrl}
          secondsLeft={minutes.view?.secondsLeft ?? null}
          level={minutes.view?.level ?? null}
          error={minutes.error}
          planName={minutes.view?.balance.plan?.name ?? ""}
          ratio={world.ratio}
          update={updater.available && !updater.installing ? updater.available.version : null}
          translating={world.translating}
          onHome={() => void minutes.openWeb("/")}
          onBuy={() => void minutes.openBilling()}
          onTour={() => (setPop(null), tour.request(() => x.showToast(translate("tour.wait"))))}
          onUpdate={() => void updater.install()}
          onSignOut={() => void app.session.signOut().catch(() => undefined)}
          toast={x.showToast}
        />
      )}
      {pop === "link" && (
        <EventsCard
          event={link.event}
          registration={link.registration}
          roster={engine.room}
          onCopy={(url) =>
            inDesktopShell &&
            nativeCommands.copyText(url).then(
              () => x.showToast(translate("bar.link.copied")),
              () => undefined,
            )
          }
          onPrep={(slug) => minutes.openWeb(`/prep/${encodeURIComponent(slug)}`)}
          onNew={() => minutes.openWeb("/events")}
        />
      )}
    </>
  );
}
