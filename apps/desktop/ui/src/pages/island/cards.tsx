// Cards of the island: the bell, the meeting reminder, the meeting view and its close
// question, the call offer, and the legal, cable and minutes notices. Server texts are shown
// as text only.
import { currentUiLocale } from "../../i18n/locales";
import { translate } from "../../i18n/translate";
import { Avatar, Button } from "../../kit";
import type { AppNotification } from "../../settings/types";
import type { CaptionPair } from "../../captions/pairs";
import { CaptionPairsView } from "../../captions/views";
import { dockAction, elapsedLabel, type DockState, type MeetingInfo } from "./meeting";
import { minutesNoticeKeys, cableDetail } from "./notices";
import {
  minutesUntil,
  notificationText,
  notificationTime,
  plainText,
  reminderTimeLabel,
  unreadCount,
  type UpcomingMeeting,
} from "./notifications";
import { CloseIcon, DotIcon } from "../../kit/icons";

const cardClass = "rounded-lg bg-surface p-3 text-ink shadow-card";

export function NotificationsCard(p: {
  list: AppNotification[];
  now: number;
  onRead: (id?: string) => void;
  onClear: () => void;
  translating: boolean;
  onUpdate: () => void;
  onJoinApp: (room: string) => void;
  onBrowser: (room: string) => void;
  onBuy: () => void;
}) {
  const unread = unreadCount(p.list);
  return (
    <div data-pop-card data-notifications className={`ml-auto w-[340px] ${cardClass}`}>
      <div className="mb-2 flex items-center gap-2">
        <p className="flex-1 font-head text-body">{translate("notif.title")}</p>
        {unread > 0 && (
          <button type="button" className="text-caption text-accent" onClick={() => p.onRead()}>
            {translate("notif.markRead")}
          </button>
        )}
        {p.list.length > 0 && (
          <button type="button" className="text-caption text-muted" onClick={p.onClear}>
            {translate("notif.clear")}
          </button>
        )}
      </div>
      {p.list.length === 0 ? (
        <p className="text-caption text-muted">{translate("notif.none")}</p>
      ) : (
        <ul className="max-h-[280px] space-y-1 overflow-y-auto">
          {p.list.map((n) => (
            <li
              key={n.id}
              data-notification={n.kind}
              data-unread={!n.read || undefined}
              className="cursor-default rounded-sm px-2 py-1.5 hover:bg-surface-2"
              onClick={() => !n.read && p.onRead(n.id)}
            >
              <div className="flex items-start gap-2">
                <span
                  aria-hidden
                  className={`mt-1.5 h-1.5 w-1.5 shrink-0 rounded-pill ${n.read ? "bg-transparent" : "bg-accent"}`}
                />
                <span className={`flex-1 break-words text-caption ${n.read ? "text-ink-2" : "font-head text-ink"}`}>
                  {notificationText(n, translate)}
                </span>
                <span className="shrink-0 text-micro text-subtle">
                  {notificationTime(n.at, p.now, currentUiLocale())}
                </span>
              </div>
              <RowActions n={n} {...p} />
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function RowActions({
  n,
  onRead,
  translating,
  onUpdate,
  onJoinApp,
  onBrowser,
  onBuy,
}: { n: AppNotification } & Parameters<typeof NotificationsCard>[0]) {
  const room = n.params?.room ?? "";
  const act = (fn: () => void) => (e: { stopPropagation(): void }) => (e.stopPropagation(), onRead(n.id), fn());
  if (n.kind === "update") {
    return (
      <button
        type="button"
        className="ml-3.5 text-caption text-accent"
        title={translating ? translate("island.update.busy") : undefined}
        onClick={act(onUpdate)}
      >
        {translate("notif.update.action")}
      </button>
    );
  }
  if (n.kind === "meeting" && room) {
    return (
      <span className="ml-3.5 flex gap-3">
        <button type="button" className="text-caption text-accent" onClick={act(() => onJoinApp(room))}>
          {translate("agenda.joinApp")}
        </button>
        <button type="button" className="text-caption text-ink-2" onClick={act(() => onBrowser(room))}>
          {translate("agenda.browser")}
        </button>
      </span>
    );
  }
  if (n.kind === "minutes_low" || n.kind === "minutes_empty") {
    return (
      <button type="button" className="ml-3.5 text-caption text-accent" onClick={(e) => (e.stopPropagation(), onBuy())}>
        {translate("minutes.buy")}
      </button>
    );
  }
  return null;
}

export function ReminderCard({
  meeting,
  now,
  onLater,
  onBrowser,
  onJoinApp,
}: {
  meeting: UpcomingMeeting;
  now: number;
  onLater: () => void;
  onBrowser: () => void;
  onJoinApp: () => void;
}) {
  const min = minutesUntil(meeting.startsAt, now);
  return (
    <div data-pop-card data-reminder className={`mx-auto w-[340px] space-y-1 ${cardClass}`}>
      <div className="flex items-center">
        <p className="flex-1 font-head text-body">
          {min > 0 ? translate("agenda.reminder.title", { min }) : translate("agenda.reminder.now")}
        </p>
        <button
          type="button"
          aria-label={translate("agenda.later")}
          title={translate("agenda.later")}
          onClick={onLater}
        >
          <CloseIcon />
        </button>
      </div>
      <p className="truncate text-body">{plainText(meeting.title) || translate("agenda.untitled")}</p>
      <p className="text-caption text-muted">
        {reminderTimeLabel(meeting.startsAt, now, currentUiLocale())} · {plainText(meeting.id, 64)}
      </p>
      <div className="flex gap-2 pt-1">
        <Button variant="secondary" onClick={onBrowser}>
          {translate("agenda.browser")}
        </Button>
        <Button onClick={onJoinApp}>{translate("agenda.joinApp")}</Button>
      </div>
    </div>
  );
}

export function MeetingPill({ meeting, now }: { meeting: MeetingInfo; now: number }) {
  return (
    <span data-meeting-pill className="flex items-center gap-1.5 text-caption text-ink">
      <span className="h-2 w-2 rounded-pill bg-accent" />
      {translate("meeting.in")} <span className="tabular-nums">{elapsedLabel(now - meeting.since)}</span>
      {meeting.muted && (
        <span role="img" aria-label={translate("meeting.muted")} className="text-danger">
          <DotIcon size={8} />
        </span>
      )}
    </span>
  );
}

export function MeetingView(p: {
  meeting: MeetingInfo;
  now: number;
  picture: string;
  name: string;
  dock: DockState & { release(): void; attach(): void };
  captionMode: string;
  pairs: CaptionPair[];
  onLeave: () => void;
  onBack: () => void;
  actions: React.ReactNode;
}) {
  const { meeting } = p;
  const dock = dockAction(p.dock);
  const title = plainText(meeting.title);
  return (
    <div data-meeting-view className="flex w-[560px] max-w-full flex-col gap-2">
      <div className="flex items-center gap-2">
        <Avatar name={p.name} src={p.picture || null} size="xs" />
        <button
          type="button"
          data-meeting-live
          title={title || translate("meeting.in")}
          onClick={p.onLeave}
          className="group flex items-center gap-1.5 rounded-pill bg-surface-3 px-2 py-0.5 text-caption"
        >
          <span className="group-hover:hidden">
            {translate("meeting.in")} {elapsedLabel(p.now - meeting.since)}
          </span>
          <span className="hidden text-danger group-hover:inline">{translate("meeting.leave")}</span>
        </button>
        {meeting.people > 0 && (
          <span className="text-caption text-muted">{translate("meeting.people", { n: meeting.people })}</span>
        )}
        <span className="text-caption text-muted">{translate(meeting.muted ? "meeting.muted" : "meeting.micOn")}</span>
        {dock && (
          <button
            type="button"
            className="text-caption text-ink-2"
            onClick={dock === "release" ? p.dock.release : p.dock.attach}
          >
            {translate(`dock.${dock}`)}
          </button>
        )}
        <button type="button" className="text-caption text-accent" onClick={p.onBack}>
          {translate("meeting.back")}
        </button>
        <span className="mx-1 h-4 w-px bg-line" />
        {p.actions}
      </div>
      {title && <span className="self-start truncate rounded-pill bg-surface-3 px-2 py-0.5 text-caption">{title}</span>}
      {p.captionMode === "island" ? (
        p.pairs.length ? (
          <CaptionPairsView pairs={p.pairs.slice(0, 3)} live={null} now={p.now} size="island" max={3} />
        ) : (
          <p className="text-caption text-muted">{translate("meeting.captions.empty")}</p>
        )
      ) : (
        <p className="text-caption text-muted">{translate("meeting.captions.elsewhere")}</p>
      )}
    </div>
  );
}

export function MeetingCloseCard({
  title,
  onStay,
  onLeave,
}: {
  title: string;
  onStay: () => void;
  onLeave: () => void;
}) {
  const clean = plainText(title);
  return (
    <div data-pop-card data-meeting-close className={`mx-auto w-[340px] space-y-2 ${cardClass}`}>
      <p className="font-head text-body">{translate("meeting.leave.title")}</p>
      <p className="text-caption text-muted">
        {clean ? translate("meeting.leave.detailOf", { title: clean }) : translate("meeting.leave.detail")}
      </p>
      <div className="flex gap-2">
        <Button variant="secondary" onClick={onStay}>
          {translate("meeting.stay")}
        </Button>
        <Button variant="danger" onClick={onLeave}>
          {translate("meeting.leave")}
        </Button>
      </div>
    </div>
  );
}

export function CallOfferRow({ onInvite, onLater }: { onInvite: () => void; onLater: () => void }) {
  return (
    <div data-call-offer className="flex items-center gap-2 rounded-pill bg-surface-3 px-3 py-1 text-caption">
      <span className="flex-1">{translate("meet.detect")}</span>
      <button type="button" className="text-accent" onClick={onInvite}>
        {translate("meet.detect.invite")}
      </button>
      <button
        type="button"
        aria-label={translate("meet.detect.later")}
        title={translate("meet.detect.later")}
        onClick={onLater}
      >
        <CloseIcon />
      </button>
    </div>
  );
}

export function LegalNotice({ onClose, onOpen }: { onClose: () => void; onOpen: () => void }) {
  return (
    <div data-notice="legal" className="space-y-1.5 rounded-md bg-surface-2 p-3">
      <div className="flex items-center">
        <p className="flex-1 font-head text-body">{translate("legal.notice.title")}</p>
        <button type="button" aria-label={translate("minutes.noMinutes.close")} onClick={onClose}>
          <CloseIcon />
        </button>
      </div>
      <p className="text-caption text-muted">{translate("legal.notice.detail")}</p>
      <Button onClick={onOpen}>{translate("legal.notice.open")}</Button>
    </div>
  );
}

export function CableNotice({
  installing,
  error,
  onInstall,
}: {
  installing: boolean;
  error: string;
  onInstall: () => void;
}) {
  const d = cableDetail({ installing, error });
  return (
    <div data-notice="cable" className="space-y-1.5 rounded-md bg-surface-2 p-3">
      <p className="font-head text-body">{translate("island.cable.title")}</p>
      <p className="text-caption text-muted">{"key" in d ? translate(d.key) : d.text}</p>
      <Button disabled={installing} onClick={onInstall}>
        {translate("island.cable.install")}
      </Button>
    </div>
  );
}

export function MinutesNotice({
  never,
  cut,
  busy,
  onClose,
  onBuy,
  onChangePlan,
}: {
  never: boolean;
  cut: boolean;
  busy: boolean;
  onClose: () => void;
  onBuy: () => void;
  onChangePlan: () => void;
}) {
  const k = minutesNoticeKeys({ never, cut });
  return (
    <div data-notice="minutes" className="space-y-1.5 rounded-md bg-surface-2 p-3">
      <div className="flex items-center">
        <p className="flex-1 font-head text-body">{translate(k.title)}</p>
        <button type="button" aria-label={translate("minutes.noMinutes.close")} onClick={onClose}>
          <CloseIcon />
        </button>
      </div>
      <p className="text-caption text-muted">{translate(k.detail)}</p>
      <div className="flex gap-2">
        <Button disabled={busy} onClick={onBuy}>
          {translate("minutes.buy")}
        </Button>
        <Button variant="secondary" onClick={onChangePlan}>
          {translate("minutes.changePlan")}
        </Button>
      </div>
    </div>
  );
}
