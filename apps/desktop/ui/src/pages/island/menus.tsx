// The island's smaller surfaces: close menu, opacity, profile, events link, hearing card,
// language suggestion and the tour tip.
import { useState } from "react";
import type { EventEntry } from "../../api/records";
import { languageName, translate } from "../../i18n/translate";
import { Avatar, Button, Slider, Switch } from "../../kit";
import type { MonitorSettings } from "../../settings/types";
import type { RoomRoster } from "../../state/types";
import { plainText } from "./notifications";
import { longDuration, minutesChip } from "./status";
import { ratioTone, tipPlacement, withoutScheme, type Registration, type TourStep } from "./tour";

const cardClass = "rounded-lg bg-surface p-3 text-ink shadow-card";

export function CloseMenu(p: {
  dock: "release" | "attach" | null;
  onDock: () => void;
  onOpacity: () => void;
  onHide: () => void;
  onQuit: () => void;
}) {
  const item = (title: string, detail: string, onClick: () => void, attr: string) => (
    <button
      type="button"
      data-menu-item={attr}
      onClick={onClick}
      className="block w-full rounded-sm px-2 py-1.5 text-start hover:bg-surface-2"
    >
      <span className="block text-body">{translate(title)}</span>
      <span className="block text-micro text-muted">{translate(detail)}</span>
    </button>
  );
  return (
    <div data-pop-card data-close-menu className={`ml-auto w-[300px] ${cardClass}`}>
      {p.dock && item(`dock.${p.dock}`, "dock.detail", p.onDock, "dock")}
      {item("bar.opacity", "island.menu.opacity.detail", p.onOpacity, "opacity")}
      {item("island.menu.hide", "island.menu.hide.detail", p.onHide, "hide")}
      {item("island.menu.quit", "island.menu.quit.detail", p.onQuit, "quit")}
    </div>
  );
}

export function OpacityCard({ value, onChange }: { value: number; onChange: (v: number) => void }) {
  return (
    <div data-pop-card data-opacity className={`ml-auto w-[260px] space-y-1 ${cardClass}`}>
      <p className="text-body">{translate("bar.opacity")}</p>
      <Slider
        min={40}
        max={100}
        value={value}
        onChange={onChange}
        label={translate("bar.opacity")}
        valueLabel={(v) => `${v}%`}
      />
      <p className="text-micro text-muted">{translate("bar.opacity.hint")}</p>
    </div>
  );
}

export function profileTooltip(name: string, email: string): string {
  const who = name && name !== email ? `${name} · ${email}` : email;
  return `${who}\n${translate("profile.title")}`;
}

export function ProfileButton({
  name,
  email,
  picture,
  onPress,
}: {
  name: string;
  email: string;
  picture: string;
  onPress: () => void;
}) {
  const [broken, setBroken] = useState(false);
  return (
    <button
      type="button"
      data-tour="profile"
      data-profile-button
      title={profileTooltip(name, email)}
      onClick={onPress}
      className="shrink-0"
    >
      {picture && !broken ? (
        <img src={picture} alt="" onError={() => setBroken(true)} className="h-6 w-6 rounded-pill object-cover" />
      ) : (
        <Avatar name={name || email} size="xs" decorative />
      )}
    </button>
  );
}

export function ProfileCard(p: {
  name: string;
  email: string;
  picture: string;
  secondsLeft: number | null;
  level: string | null;
  error: string;
  planName: string;
  ratio: number;
  update: string | null;
  translating: boolean;
  onHome: () => void;
  onBuy: () => void;
  onTour: () => void;
  onUpdate: () => void;
  onSignOut: () => void;
  toast: (text: string) => void;
}) {
  const [confirm, setConfirm] = useState(false);
  const chip = p.secondsLeft === null ? null : minutesChip(p.secondsLeft, p.ratio);
  const tone = ratioTone(p.ratio, p.level ?? "");
  const item = (label: string, onClick: () => void, detail?: string) => (
    <button
      type="button"
      onClick={onClick}
      className="block w-full rounded-sm px-2 py-1 text-start text-body hover:bg-surface-2"
    >
      {label}
      {detail && <span className="block text-micro text-muted">{detail}</span>}
    </button>
  );
  return (
    <div data-pop-card data-profile-card className={`mr-auto w-[300px] space-y-2 ${cardClass}`}>
      <div className="flex items-center gap-2">
        <Avatar name={p.name || p.email} src={p.picture || null} size="md" />
        <div className="min-w-0">
          <p className="truncate text-body">{p.name || p.email}</p>
          <p className="truncate text-micro text-muted">{p.email}</p>
        </div>
      </div>
      <div data-balance className="rounded-md bg-surface-2 p-2">
        {p.secondsLeft !== null ? (
          <p className="text-body">
            <span
              className={chip?.tone === "empty" ? "text-danger" : chip?.tone === "low" ? "text-warning" : "text-ink"}
            >
              {longDuration(p.secondsLeft)}
            </span>{" "}
            <span className="text-caption text-muted">{translate("profile.balance")}</span>
          </p>
        ) : p.error ? (
          <p className="text-caption text-muted">{translate("minutes.unavailable", { error: plainText(p.error) })}</p>
        ) : (
          <p className="text-caption text-muted">{translate("profile.loading")}</p>
        )}
        {p.planName && (
          <p className="text-micro text-muted">{translate("profile.plan", { name: plainText(p.planName, 40) })}</p>
        )}
        <div className="mt-1 h-1 overflow-hidden rounded-pill bg-surface-3">
          <div
            data-ratio={p.ratio.toFixed(3)}
            className={`h-full ${tone === "danger" ? "bg-danger" : tone === "warning" ? "bg-warning" : "bg-subtle"}`}
            style={{ width: `${(p.ratio * 100).toFixed(1)}%` }}
          />
        </div>
      </div>
      {item(translate("island.profile"), p.onHome)}
      {item(translate("bar.buy"), p.onBuy)}
      {item(translate("tour.open"), p.onTour)}
      {p.update &&
        item(
          translate("profile.update", { version: p.update }),
          () => (p.translating ? p.toast(translate("island.update.busy")) : p.onUpdate()),
          translate("profile.update.detail"),
        )}
      {confirm ? (
        <div className="space-y-1 px-2">
          <p className="text-caption text-muted">{translate("account.signOut.confirm")}</p>
          <div className="flex gap-2">
            <Button variant="ghost" onClick={() => setConfirm(false)}>
              {translate("account.signOut.cancel")}
            </Button>
            <Button variant="danger" onClick={p.onSignOut}>
              {translate("account.signOut.btn")}
            </Button>
          </div>
        </div>
      ) : (
        item(translate("account.signOut"), () => setConfirm(true))
      )}
    </div>
  );
}

export function EventsCard(p: {
  event: EventEntry | null;
  registration: Registration;
  roster: RoomRoster;
  onCopy: (url: string) => void;
  onPrep: (slug: string) => void;
  onNew: () => void;
}) {
  const listening = Math.max(p.roster.listeners, p.roster.names.length);
  const e = p.event;
  return (
    <div data-pop-card data-events-card className={`ml-auto w-[320px] space-y-2 ${cardClass}`}>
      <div className="flex items-center gap-2">
        <p className="flex-1 font-head text-body">{translate("link.title")}</p>
        {listening > 0 && (
          <span className="text-caption text-accent">{translate("bar.listeners", { n: listening })}</span>
        )}
      </div>
      <p className="text-caption text-muted">{translate("link.subtitle")}</p>
      {e ? (
        <div className="space-y-1 rounded-md bg-surface-2 p-2">
          <p className="truncate text-body">{plainText(e.name) || translate("link.event.yours")}</p>
          <p className="text-micro text-muted">
            {translate(
              `link.event.state.${e.state === "live" ? "live" : e.state === "waiting" ? "waiting" : "preparing"}`,
            )}
          </p>
          <p className="truncate text-caption text-ink-2">{withoutScheme(e.url)}</p>
          {p.registration.onAir && <p className="text-micro text-accent">{translate("link.event.on")}</p>}
          <div className="flex gap-2">
            <Button variant="secondary" onClick={() => p.onCopy(e.url)}>
              {translate("link.copy")}
            </Button>
            <Button variant="ghost" onClick={() => p.onPrep(e.slug)}>
              {translate("link.event.prep")}
            </Button>
          </div>
          {p.registration.state === "failed" && (
            <p className="text-micro text-danger">{translate("link.register.failed")}</p>
          )}
        </div>
      ) : (
        <Button onClick={p.onNew}>{translate("link.event.new")}</Button>
      )}
      <p className="text-caption text-muted">{translate("bar.listeners.now")}</p>
      {p.roster.names.length ? (
        <ul className="max-h-[120px] space-y-1 overflow-y-auto">
          {p.roster.names.map((n, i) => (
            <li key={i} className="flex items-center gap-2 text-caption">
              <Avatar name={n.name || "?"} size="xs" decorative />
              <span className="flex-1 truncate">{plainText(n.name, 60) || translate("bar.listeners.anon")}</span>
              <span className="text-micro uppercase text-muted">{plainText(n.lang, 8)}</span>
            </li>
          ))}
        </ul>
      ) : (
        <p className="text-caption text-subtle">{translate("bar.listeners.none")}</p>
      )}
    </div>
  );
}

export function HearingCard({
  monitor,
  onChange,
}: {
  monitor: MonitorSettings;
  onChange: (m: MonitorSettings) => void;
}) {
  return (
    <div data-pop-card data-hearing-card className={`ml-auto w-[300px] space-y-2 ${cardClass}`}>
      <p className="font-head text-body">{translate("hear.title")}</p>
      <div className="flex items-center gap-2">
        <span className="flex-1 text-body">{translate("hear.mine")}</span>
        <Switch
          checked={monitor.enabled}
          onChange={(enabled) => onChange({ ...monitor, enabled })}
          label={translate("hear.mine")}
        />
      </div>
      {monitor.enabled && (
        <>
          <Slider
            label={translate("audio.monitor.volume")}
            value={Math.round(monitor.volume * 100)}
            onChange={(v) => onChange({ ...monitor, volume: v / 100 })}
            valueLabel={(v) => `${v}%`}
          />
          <div className="flex gap-2">
            {(["left", "right", "both"] as const).map((ear) => (
              <button
                key={ear}
                type="button"
                aria-pressed={monitor.ear === ear}
                onClick={() => onChange({ ...monitor, ear })}
                className={`rounded-pill px-2 py-0.5 text-caption ${monitor.ear === ear ? "bg-accent text-on-accent" : "bg-surface-3"}`}
              >
                {translate(`ear.${ear}`)}
              </button>
            ))}
          </div>
        </>
      )}
    </div>
  );
}

export function LangSuggestCard({ lang, onNo, onYes }: { lang: string; onNo: () => void; onYes: () => void }) {
  return (
    <div data-pop-card data-lang-suggest className={`mx-auto w-[340px] space-y-2 ${cardClass}`}>
      <p className="text-body">{translate("lang.suggest", { lang: languageName(lang) })}</p>
      <div className="flex gap-2">
        <Button variant="ghost" onClick={onNo}>
          {translate("lang.suggest.no")}
        </Button>
        <Button onClick={onYes}>{translate("lang.suggest.yes")}</Button>
      </div>
    </div>
  );
}

export function TourTip(p: {
  step: TourStep;
  index: number;
  total: number;
  anchorCentre: number;
  vmicName: string;
  onSkip: () => void;
  onNext: () => void;
}) {
  const { left, arrow } = tipPlacement(p.anchorCentre);
  const last = p.index === p.total - 1;
  return (
    <div data-hit data-tour-tip={p.step.id} className="relative w-[660px]">
      {/* Placed by margin, which counts from the left in either direction: a relative `left` in a
          right-to-left row would push the bubble out past the window's right edge. */}
      <div
        className={`relative w-[340px] space-y-1 ${cardClass}`}
        style={{ marginLeft: left, marginRight: "auto", top: 8 }}
      >
        <span aria-hidden className="absolute -top-1.5 h-3 w-3 rotate-45 bg-surface" style={{ left: arrow }} />
        <p className="font-head text-body">{translate(p.step.title)}</p>
        <p className="text-caption text-ink-2">{translate(p.step.gesture, { name: p.vmicName })}</p>
        <div className="flex items-center gap-2 pt-1">
          <span className="flex-1 text-micro text-muted">
            {translate("tour.count", { n: p.index + 1, total: p.total })}
          </span>
          {!last && (
            <button type="button" className="text-caption text-muted" onClick={p.onSkip}>
              {translate("tour.skip")}
            </button>
          )}
          <Button onClick={p.onNext}>{translate(last ? "tour.done" : "tour.next")}</Button>
        </div>
      </div>
    </div>
  );
}
