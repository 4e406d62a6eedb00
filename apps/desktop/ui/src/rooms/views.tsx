// The views of a room: the in-room card, people, captions, the agent view and the small cards
// the island places around them. Every view reads a SalaSession; native calls arrive only as
// callbacks. Buttons keep pointer events from reaching the draggable island behind them.
import { useEffect, useState, type ReactNode, type PointerEvent } from "react";
import { Flag } from "../i18n/Flag";
import { LangList } from "../kit/LangPick";
import { languageName, translate } from "../i18n/translate";
import { Button, Spinner, Switch } from "../kit/controls";
import { cx } from "../kit/cx";
import { CaptionPairsView } from "../captions/views";
import {
  AGENT_VIEW_DEFAULT,
  AGENT_VIEW_INTERVALS,
  AGENT_VIEW_KEY,
  agentIntervalLabel,
  firstWord,
  formatRoomTimer,
  minutesText,
  orderPeople,
  peopleChips,
  personLang,
  personRoleKey,
  readAgentInterval,
  roomPairs,
  showLongWait,
} from "./display";
import { initialsOf, minutesAhead, roomUsage, voiceProgress, type RosterPerson } from "./model";
import type { SalaSession } from "./useSala";
import { CloseIcon, PlusIcon, WarningIcon } from "../kit/icons";

const t = (key: string, params?: Record<string, unknown>) => translate(key, params);
const halt = (e: PointerEvent) => e.stopPropagation();
export const stopPointer = { onPointerDown: halt, onPointerUp: halt };
const two = (n: number) => String(n).padStart(2, "0");
const mmss = (ms: number) =>
  `${Math.floor(Math.max(0, ms) / 60_000)}:${two(Math.floor((Math.max(0, ms) % 60_000) / 1000))}`;

const WARM = { background: "linear-gradient(135deg, #a8703f, #5c3718)" };

// Page-wide: the first moment each room was shown while not waiting.
const roomStarts = new Map<string, number>();

function storage(): Storage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

// --- shared pieces ---

export function CardHeader({
  icon,
  title,
  action,
  onClose,
  closeLabel = "lang.card.close",
}: {
  icon?: ReactNode;
  title: ReactNode;
  action?: ReactNode;
  onClose?: () => void;
  closeLabel?: string;
}) {
  return (
    <div className="flex items-center gap-2 pb-2">
      {icon}
      <h2 className="min-w-0 flex-1 truncate font-head text-h3 text-ink">{title}</h2>
      {action}
      {onClose && (
        <button
          type="button"
          {...stopPointer}
          onClick={onClose}
          aria-label={t(closeLabel)}
          title={t(closeLabel)}
          className="px-1 text-muted"
        >
          <CloseIcon />
        </button>
      )}
    </div>
  );
}

export function StatePill({
  tone,
  icon,
  label,
  timer,
  level = 0,
  hoverIcon,
  hoverLabel,
  onClick,
  title,
}: {
  tone: "live" | "busy" | "warn" | "danger" | "off";
  icon?: ReactNode;
  label: string;
  timer?: string;
  level?: number;
  hoverIcon?: ReactNode;
  hoverLabel?: string;
  onClick?: () => void;
  title?: string;
}) {
  const [hover, setHover] = useState(false);
  const wave = Math.round(Math.min(1, level * 2.5) * 100) / 100;
  const colour = {
    live: "text-accent",
    busy: "text-info",
    warn: "text-warning",
    danger: "text-danger",
    off: "text-muted",
  }[tone];
  const content =
    hover && hoverLabel ? (
      <>
        {hoverIcon}
        <span>{hoverLabel}</span>
      </>
    ) : (
      <>
        {icon ?? (tone === "live" && <Wave level={wave} />)}
        <span>{label}</span>
        {timer && <span className="tabular-nums text-muted">{timer}</span>}
      </>
    );
  const cls = cx(
    "inline-flex h-7 items-center gap-1.5 rounded-pill px-2.5 text-caption",
    hover && hoverLabel ? "bg-danger text-ink" : cx("bg-surface-2", colour),
  );
  if (onClick && hoverLabel) {
    return (
      <button
        type="button"
        {...stopPointer}
        data-state-pill
        className={cls}
        title={title}
        aria-label={`${label} · ${hoverLabel}`}
        onClick={onClick}
        onMouseEnter={() => setHover(true)}
        onMouseLeave={() => setHover(false)}
        onFocus={() => setHover(true)}
        onBlur={() => setHover(false)}
      >
        {content}
      </button>
    );
  }
  return (
    <span data-state-pill className={cls} title={title}>
      {content}
    </span>
  );
}

function Wave({ level }: { level: number }) {
  const resting = level <= 0.02;
  return (
    <span aria-hidden className="inline-flex h-3 items-end gap-px" data-wave={resting ? "rest" : level}>
      {[0.6, 1, 0.8, 0.5].map((k, i) => (
        <span
          key={i}
          className="w-0.5 rounded-pill bg-current"
          style={{ height: `${resting ? 25 : Math.max(25, k * level * 100)}%` }}
        />
      ))}
    </span>
  );
}

export function PersonChip({
  initials,
  name,
  me,
  speaking,
  title,
  icon,
}: {
  initials: string;
  name: string;
  me?: boolean;
  speaking?: boolean;
  title: string;
  icon?: ReactNode;
}) {
  return (
    <span
      data-room-chip
      title={title}
      className={cx(
        "inline-flex h-6 items-center gap-1 rounded-pill bg-surface-2 pe-2 ps-0.5 text-caption",
        speaking && "ring-1 ring-accent",
      )}
    >
      <span
        className={cx(
          "inline-flex h-5 w-5 items-center justify-center rounded-pill text-micro",
          me ? "text-ink" : "bg-surface-3 text-ink-2",
        )}
        style={me ? WARM : undefined}
      >
        {initials}
      </span>
      <span className="max-w-[84px] truncate">{me ? t("sala.you") : firstWord(name)}</span>
      {icon}
    </span>
  );
}

export function RoundIconButton({
  active,
  label,
  tone,
  onClick,
  children,
}: {
  active?: boolean;
  label: string;
  tone?: "off";
  onClick?: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      {...stopPointer}
      onClick={onClick}
      title={label}
      aria-label={label}
      aria-pressed={active}
      className={cx(
        "inline-flex h-7 w-7 items-center justify-center rounded-pill",
        tone === "off" ? "bg-surface-2 text-muted" : "bg-surface-3 text-ink",
        active && "ring-1 ring-accent",
      )}
    >
      {children}
    </button>
  );
}

export function Headphones({ size = 12 }: { size?: number }) {
  return (
    <svg
      aria-hidden
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
    >
      <path d="M4 15v-3a8 8 0 0 1 16 0v3" />
      <rect x="3" y="14" width="4" height="6" rx="1.5" />
      <rect x="17" y="14" width="4" height="6" rx="1.5" />
    </svg>
  );
}

export const Divider = () => <span aria-hidden className="mx-1 h-5 w-px bg-line" />;

export function LangCodeTag({ code, dim }: { code: string; dim?: boolean }) {
  return <span className={cx("font-mono text-micro uppercase", dim ? "text-muted" : "text-ink-2")}>{code}</span>;
}

export function LangPairChip({ a, b, title }: { a: string; b: string; title?: string }) {
  return (
    <span title={title} className="inline-flex items-center gap-1 rounded-pill bg-surface-2 px-2 text-caption">
      <Flag lang={a} size={12} />
      <LangCodeTag code={a} />
      <span aria-hidden>→</span>
      <Flag lang={b} size={12} />
      <LangCodeTag code={b} />
    </span>
  );
}

export function HangUpButton({ label, onClick }: { label: string; onClick?: () => void }) {
  return (
    <button
      type="button"
      {...stopPointer}
      onClick={onClick}
      title={label}
      aria-label={label}
      className="inline-flex h-7 items-center justify-center rounded-pill bg-danger px-3 text-caption text-ink"
    >
      <svg aria-hidden width={14} height={14} viewBox="0 0 24 24" fill="currentColor">
        <path d="M3 14c5-5 13-5 18 0l-2.5 2.5-3-1.5v-2.5a10 10 0 0 0-7 0V15l-3 1.5z" />
      </svg>
    </button>
  );
}

export function OutlineChip({ strong, title, children }: { strong?: boolean; title?: string; children: ReactNode }) {
  return (
    <span
      title={title}
      className={cx(
        "inline-flex h-6 items-center rounded-pill px-2 text-caption ring-1",
        strong ? "text-ink ring-line-strong" : "text-muted ring-line",
      )}
    >
      {children}
    </span>
  );
}

export function PillButton({
  tone = "secondary",
  onClick,
  disabled,
  children,
}: {
  tone?: "primary" | "secondary" | "ghost";
  onClick?: () => void;
  disabled?: boolean;
  children: ReactNode;
}) {
  const colours = { primary: "bg-accent text-on-accent", secondary: "bg-surface-3 text-ink", ghost: "text-ink-2" }[
    tone
  ];
  return (
    <button
      type="button"
      {...stopPointer}
      onClick={onClick}
      disabled={disabled}
      className={cx("inline-flex h-7 items-center gap-1 rounded-pill px-3 text-caption disabled:opacity-50", colours)}
    >
      {children}
    </button>
  );
}

// --- people ---

export function VoiceBadge({ voice, mine }: { voice: NonNullable<RosterPerson["voice"]>; mine: boolean }) {
  const tip = voice.state === "preparing" && !mine ? "sala.voice.preparing.tip.other" : `sala.voice.${voice.state}.tip`;
  const pulsing = voice.state === "cloning" || voice.state === "preparing";
  return (
    <span
      data-voice-badge={voice.state}
      title={t(tip)}
      className="inline-flex items-center gap-1 rounded-pill bg-surface-2 px-1.5 text-micro text-ink-2"
    >
      {pulsing && <span aria-hidden className="h-1.5 w-1.5 animate-pulse rounded-pill bg-accent" />}
      {t(`sala.voice.${voice.state}`)}
      {voice.state === "capturing" && (
        <span aria-hidden className="h-1 w-8 overflow-hidden rounded-pill bg-surface-3">
          <span className="block h-full bg-accent" style={{ width: `${Math.round(voiceProgress(voice) * 100)}%` }} />
        </span>
      )}
    </span>
  );
}

function chipTitle(p: RosterPerson, me: string): string {
  let title = p.name;
  if (p.id === me) title += ` (${t("sala.you")})`;
  if (p.owner) title += ` · ${t("sala.host")}`;
  title += " · ";
  if (p.role === "participant" && p.speaks && p.speaks !== "auto") title += `${languageName(p.speaks)} → `;
  title += languageName(p.hears);
  if (p.role === "participant" && p.voice) title += ` · ${t(`sala.voice.${p.voice.state}`)}`;
  return title;
}

export function PeopleList({ people, me }: { people: RosterPerson[]; me: string }) {
  return (
    <div data-people-list>
      <h3 className="pb-1 text-caption text-muted">{t("sala.people.title")}</h3>
      {people.map((p) => (
        <div
          key={p.id}
          data-person={p.id}
          className={cx("flex h-10 items-center gap-2 rounded-sm px-1", p.speaking && "ring-1 ring-accent")}
        >
          <span
            className={cx(
              "inline-flex h-7 w-7 items-center justify-center rounded-pill text-caption",
              p.id === me ? "text-ink" : "bg-surface-3",
            )}
            style={p.id === me ? WARM : undefined}
          >
            {initialsOf(p.name)}
          </span>
          <div className="min-w-0 flex-1">
            <div className="truncate text-body text-ink">{p.name}</div>
            <div
              className="truncate text-caption text-muted"
              data-person-line
            >{`${languageName(personLang(p))} · ${t(personRoleKey(p, me))}`}</div>
          </div>
          {p.role === "listener" && <Headphones />}
          {p.role === "participant" && !p.agent && p.voice && <VoiceBadge voice={p.voice} mine={p.id === me} />}
        </div>
      ))}
    </div>
  );
}

export function SalaCaptions({ sala, mine }: { sala: SalaSession; mine: string }) {
  const { pairs, live, now } = roomPairs(sala.captions, mine);
  if (pairs.length === 0 && !live)
    return <p className="py-3 text-center text-caption text-muted">{t("sala.caption.empty")}</p>;
  return <CaptionPairsView pairs={pairs} live={live} now={now} prev={2} size="island" />;
}

// --- agent view ---

type AgentView = { enabled: boolean; intervalS: number | null; stale: boolean; source: string; lastAt: number | null };
function agentViewOf(value: unknown): AgentView {
  const v = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const n = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : null);
  return {
    enabled: v.enabled === true,
    intervalS: n(v.intervalS),
    stale: v.stale === true,
    source: typeof v.source === "string" ? v.source : "",
    lastAt: n(v.lastAt),
  };
}

export function AgentViewControl({
  status,
  onAgentView,
}: {
  status: unknown;
  onAgentView: (on: boolean, everyS: number) => void;
}) {
  const view = agentViewOf(status);
  const [every, setEvery] = useState(() =>
    view.enabled && view.intervalS ? view.intervalS : readAgentInterval(storage()),
  );
  const [menu, setMenu] = useState(false);
  const pick = (s: number) => {
    storage()?.setItem(AGENT_VIEW_KEY, String(s));
    setEvery(s);
    setMenu(false);
    if (view.enabled) onAgentView(true, s);
  };
  return (
    <div data-agent-view className="mt-2 rounded-sm bg-surface-2 p-2 text-caption">
      <div className="flex items-center gap-2">
        <Switch checked={view.enabled} onChange={(on) => onAgentView(on, every)} label={t("agent.view")} size="sm" />
        <span className="flex-1">{t("agent.view")}</span>
        <button type="button" {...stopPointer} data-agent-every onClick={() => setMenu(!menu)} className="text-ink-2">
          {t("agent.view.every")} {agentIntervalLabel(every, t)}
        </button>
      </div>
      {menu && (
        <div role="menu" aria-label={t("agent.view.interval")} className="mt-1 grid grid-cols-3 gap-1">
          {AGENT_VIEW_INTERVALS.map((s) => (
            <button
              key={s}
              type="button"
              role="menuitemradio"
              aria-checked={s === every}
              {...stopPointer}
              onClick={() => pick(s)}
              className={cx("rounded-sm px-1 py-0.5", s === every ? "bg-surface-3 text-ink" : "text-muted")}
            >
              {agentIntervalLabel(s, t)}
            </button>
          ))}
        </div>
      )}
      <p className="mt-1 text-micro text-muted">{t("agent.view.hint")}</p>
    </div>
  );
}

export function AgentViewDot({
  status,
  now,
  onAgentView,
}: {
  status: unknown;
  now: number;
  onAgentView: (on: boolean, everyS: number) => void;
}) {
  const view = agentViewOf(status);
  if (!view.enabled) return null;
  const [tone, text] = view.stale
    ? ["danger", t("agent.view.stale")]
    : view.source === "monitor"
      ? ["warn", t("agent.view.monitor")]
      : view.lastAt === null
        ? ["ok", t("agent.view.first")]
        : ["ok", t("agent.view.on", { s: Math.max(0, Math.round((now - view.lastAt) / 1000)) })];
  return (
    <button
      type="button"
      {...stopPointer}
      data-agent-dot={tone}
      title={text}
      aria-label={text}
      onClick={() => onAgentView(false, view.intervalS ?? AGENT_VIEW_DEFAULT)}
      className={cx(
        "absolute bottom-1 end-1 h-2.5 w-2.5 rounded-pill",
        tone === "danger" ? "bg-danger" : tone === "warn" ? "bg-warning" : "bg-accent",
        tone !== "ok" && "animate-pulse",
      )}
    />
  );
}

// --- in the room ---

export type InRoomProps = {
  sala: SalaSession;
  minutesLeftS?: number | null;
  onCopyInvite?: () => void;
  onBuy?: () => void;
  actions?: ReactNode;
  lead?: ReactNode;
  target?: string;
  onTarget?: () => void;
  onDuckOff?: () => void;
  onAgentView?: (on: boolean, everyS: number) => void;
};

function useSecondClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(id);
  }, []);
  return now;
}

function pillTitle(sala: SalaSession, room: string, usage: { usedS: number; rate: number }, langs: string[]): string {
  const lines = [`${t("sala.status")} · ${room}`];
  if (sala.voiceOriginal) lines.push(t("meet.voice.original"));
  if (sala.state?.owner === true && usage.usedS > 0) {
    const rate =
      usage.rate > 0
        ? ` · ${t("sala.minutes.rate", { n: usage.rate, langs: langs.map((l) => l.toUpperCase()).join(" · ") })}`
        : "";
    lines.push(`${t("sala.minutes.used", { min: minutesText(usage.usedS) })}${rate}`);
  }
  return lines.join("\n");
}

function rosterLangs(people: RosterPerson[], extra: string[]): string[] {
  const set = new Set(extra);
  for (const p of people) {
    if (p.hears) set.add(p.hears);
    if (p.role === "participant" && p.speaks && p.speaks !== "auto") set.add(p.speaks);
  }
  return [...set];
}

// The people in the room as chips, opening their list.
function PeopleToggle({
  people,
  me,
  open,
  onToggle,
}: {
  people: RosterPerson[];
  me: string;
  open: boolean;
  onToggle: () => void;
}) {
  const { chips, more, moreTitle } = peopleChips(people);
  return (
    <button
      type="button"
      {...stopPointer}
      data-people-toggle
      aria-expanded={open}
      title={t("sala.people.toggle")}
      onClick={onToggle}
      className="flex min-w-0 items-center gap-1"
    >
      {chips.map((p) => (
        <PersonChip
          key={p.id}
          initials={initialsOf(p.name)}
          name={p.name}
          me={p.id === me}
          speaking={p.speaking}
          title={chipTitle(p, me)}
          icon={p.role === "listener" ? <Headphones /> : undefined}
        />
      ))}
      {more > 0 && (
        <span data-room-more title={moreTitle} className="rounded-pill bg-surface-2 px-1.5 text-caption">
          +{more}
        </span>
      )}
    </button>
  );
}

export function InRoomView(props: InRoomProps) {
  const { sala } = props;
  const now = useSecondClock();
  const [keepWaiting, setKeepWaiting] = useState(false);
  const [panel, setPanel] = useState<"none" | "hears" | "people">("none");
  const room = String(sala.state?.room ?? "");
  const me = String(sala.state?.participantId ?? "");
  const waiting = sala.waitingSince !== null;
  const reconnecting = sala.conn === "reconnecting";
  if (!waiting && room && !roomStarts.has(room)) roomStarts.set(room, now);
  const usage = roomUsage(sala.stats, sala.roster);
  const ahead = minutesAhead(props.minutesLeftS ?? null, usage.rate);
  const people = orderPeople(sala.roster.participants, me);
  const speaking = people.some((p) => p.speaking);
  const hears = String(sala.state?.hears ?? "");
  const listeners = sala.roster.listeners;
  return (
    <div data-in-room className="relative flex flex-col gap-2">
      <div className="flex items-center gap-1.5">
        {props.lead}
        <StatePill
          tone={reconnecting ? "warn" : waiting ? "busy" : "live"}
          icon={reconnecting || waiting ? <Spinner size={12} /> : undefined}
          label={t(reconnecting ? "sala.reconnecting" : "sala.status")}
          timer={!waiting && !reconnecting ? formatRoomTimer(now - (roomStarts.get(room) ?? now)) : undefined}
          level={speaking ? 0.3 : 0}
          hoverLabel={t("sala.leave")}
          onClick={() => void sala.leave()}
          title={pillTitle(sala, room, usage, rosterLangs(sala.roster.participants, sala.roster.langs))}
        />
        {!waiting && (
          <PeopleToggle
            people={people}
            me={me}
            open={panel === "people"}
            onToggle={() => setPanel(panel === "people" ? "none" : "people")}
          />
        )}
        {!waiting && listeners > 0 && (
          <span data-listeners title={t("sala.listeners")} className="rounded-pill bg-surface-2 px-1.5 text-caption">
            {t("bar.listeners", { n: listeners })}
          </span>
        )}
        <span className="flex-1" />
        {!waiting && (
          <button
            type="button"
            {...stopPointer}
            data-hears-toggle
            title={`${t("sala.hear")}: ${languageName(hears)}`}
            onClick={() => setPanel(panel === "hears" ? "none" : "hears")}
            className="inline-flex items-center gap-1 text-caption"
          >
            <Flag lang={hears} size={12} />
            <LangCodeTag code={hears} />
          </button>
        )}
        <RoundIconButton label={`${t("meet.invite.title")} · ${room}`} onClick={props.onCopyInvite}>
          <PlusIcon />
        </RoundIconButton>
        <Divider />
        {props.actions}
      </div>
      {!waiting && <ContextRow {...props} />}
      {!waiting &&
        props.onAgentView &&
        (sala.state?.agentSees === true || agentViewOf(sala.state?.agentView).enabled) && (
          <AgentViewControl status={sala.state?.agentView} onAgentView={props.onAgentView} />
        )}
      {waiting ? (
        <WaitingPanel sala={sala} now={now} keep={keepWaiting} onKeep={() => setKeepWaiting(true)} />
      ) : (
        <>
          {panel === "hears" ? (
            <LangList
              value={hears}
              label={t("sala.hear")}
              onPick={(code) => {
                setPanel("none");
                void sala.setHears(code);
              }}
            />
          ) : panel === "people" ? (
            <PeopleList people={people} me={me} />
          ) : (
            <SalaCaptions sala={sala} mine={hears} />
          )}
          {sala.state?.owner === true && ahead.level !== "ok" && (
            <MinutesBanner
              level={ahead.level}
              minutes={ahead.minutes ?? 0}
              rate={usage.rate}
              balanceS={props.minutesLeftS ?? 0}
              onBuy={props.onBuy}
            />
          )}
          {props.onAgentView && (
            <AgentViewDot status={sala.state?.agentView} now={now} onAgentView={props.onAgentView} />
          )}
        </>
      )}
    </div>
  );
}

function ContextRow({ sala, target, onTarget, onDuckOff }: InRoomProps) {
  const chips: ReactNode[] = [];
  if (sala.voiceForOthers && target) {
    chips.push(
      <button
        key="others"
        type="button"
        {...stopPointer}
        data-voice-others
        onClick={onTarget}
        className="inline-flex items-center gap-1 rounded-pill bg-surface-2 px-2 text-caption"
      >
        {t("meet.voice.others")} <Flag lang={target} size={12} /> <LangCodeTag code={target} />
      </button>,
    );
  }
  if (sala.state?.callDucked === true) {
    chips.push(
      <button
        key="duck"
        type="button"
        {...stopPointer}
        data-duck
        title={t("meet.duck.off")}
        onClick={onDuckOff}
        className="rounded-pill bg-surface-2 px-2 text-caption"
      >
        {t("meet.duck")}
      </button>,
    );
  }
  return chips.length ? <div className="flex flex-wrap gap-1">{chips}</div> : null;
}

function WaitingPanel({
  sala,
  now,
  keep,
  onKeep,
}: {
  sala: SalaSession;
  now: number;
  keep: boolean;
  onKeep: () => void;
}) {
  const waited = now - (sala.waitingSince ?? now);
  const speaks = String(sala.join?.speaks ?? sala.state?.speaks ?? "");
  const hears = String(sala.join?.hears ?? sala.state?.hears ?? "");
  return (
    <div data-waiting className="flex flex-col items-center gap-2 py-4 text-center">
      <Spinner size={18} />
      <p className="font-head text-h3">{t("sala.waiting.title")}</p>
      <p className="text-caption text-muted">
        {t("sala.waiting.detail", { speak: languageName(speaks || "auto"), hear: languageName(hears) })}
      </p>
      <p className="text-caption text-muted tabular-nums">{t("sala.waiting.since", { t: mmss(waited) })}</p>
      {showLongWait(waited, keep) && (
        <div data-long-wait className="flex flex-col items-center gap-1">
          <p className="text-caption">{t("sala.waiting.long")}</p>
          <Button size="sm" variant="secondary" {...stopPointer} onClick={onKeep}>
            {t("sala.waiting.keep")}
          </Button>
        </div>
      )}
      <Button size="sm" variant="ghost" {...stopPointer} onClick={() => void sala.leave()}>
        {t("sala.cancel")}
      </Button>
    </div>
  );
}

function MinutesBanner({
  level,
  minutes,
  rate,
  balanceS,
  onBuy,
}: {
  level: "low" | "empty";
  minutes: number;
  rate: number;
  balanceS: number;
  onBuy?: () => void;
}) {
  return (
    <div data-minutes-banner={level} className="flex items-start gap-2 rounded-sm bg-surface-2 p-2 text-caption">
      <WarningIcon className={level === "empty" ? "text-danger" : "text-warning"} />
      <div className="flex-1">
        <p className="font-head">{t("sala.minutes.low", { min: minutes })}</p>
        <p className="text-muted">{t("sala.minutes.lowDetail", { n: rate, left: minutesText(balanceS) })}</p>
      </div>
      <Button size="sm" {...stopPointer} onClick={onBuy}>
        {t("sala.minutes.buy")}
      </Button>
    </div>
  );
}

// --- cards around the room ---

export function KnockCard({
  name,
  email,
  onAdmit,
  onDeny,
}: {
  name: string;
  email: string;
  onAdmit: () => void;
  onDeny: () => void;
}) {
  const shown = name || email;
  return (
    <div data-knock className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <span className="inline-flex h-8 w-8 items-center justify-center rounded-pill bg-surface-3 text-caption">
          {initialsOf(shown)}
        </span>
        <div className="min-w-0">
          <p className="truncate font-head">{t("sala.knock.title", { name: shown })}</p>
          {name && email && <p className="truncate text-caption text-muted">{email}</p>}
        </div>
      </div>
      <div className="flex justify-end gap-2">
        <Button size="sm" variant="secondary" {...stopPointer} data-knock-deny onClick={onDeny}>
          {t("sala.knock.deny")}
        </Button>
        <Button size="sm" {...stopPointer} data-knock-admit onClick={onAdmit}>
          {t("sala.knock.admit")}
        </Button>
      </div>
    </div>
  );
}

export function PausedCard({ onClose }: { onClose: () => void }) {
  return (
    <div data-paused className="flex flex-col gap-2">
      <p className="flex items-center gap-1 font-head">
        <WarningIcon className="text-warning" />
        {t("sala.paused.title")}
      </p>
      <p className="text-caption text-muted">{t("sala.paused.detail")}</p>
      <Button size="sm" variant="secondary" {...stopPointer} onClick={onClose}>
        {t("sala.paused.close")}
      </Button>
    </div>
  );
}

export function SwitchCard({
  room,
  hear,
  speak,
  inSala,
  onSwitch,
  onStay,
}: {
  room: string;
  hear: string;
  speak: string;
  inSala: boolean;
  onSwitch: () => void;
  onStay: () => void;
}) {
  return (
    <div data-switch className="flex flex-col gap-2">
      <p className="font-head">{t("sala.switch.title")}</p>
      <p className="text-caption text-muted">{t(inSala ? "sala.switch.detailSala" : "sala.switch.detail")}</p>
      <p className="text-caption">
        <span className="font-mono">{room}</span>
        {hear && (
          <>
            {" "}
            · <LangCodeTag code={speak || "auto"} /> → <LangCodeTag code={hear} />
          </>
        )}
      </p>
      <div className="flex justify-end gap-2">
        <Button size="sm" variant="ghost" {...stopPointer} onClick={onStay}>
          {t("sala.switch.stay")}
        </Button>
        <Button size="sm" {...stopPointer} onClick={onSwitch}>
          {t("sala.switch.go")}
        </Button>
      </div>
    </div>
  );
}

export function InviteCard({
  room,
  url,
  onCopy,
  onEmail,
  onClose,
}: {
  room: string;
  url: string;
  onCopy: () => void;
  onEmail: () => void;
  onClose: () => void;
}) {
  return (
    <div data-invite className="flex flex-col gap-2">
      <CardHeader title={t("meet.invite.title")} onClose={onClose} closeLabel="sala.cancel" />
      <p className="text-caption text-muted">{t("meet.invite.hint")}</p>
      <div className="flex items-center gap-2">
        <span className="min-w-0 flex-1 truncate font-mono text-caption">{url.replace(/^[a-z]+:\/\//i, "")}</span>
        <Button size="sm" {...stopPointer} onClick={onCopy}>
          {t("meet.invite.copy")}
        </Button>
      </div>
      <button type="button" {...stopPointer} onClick={onEmail} className="text-start text-caption">
        {t("meet.invite.email")} <span className="text-muted">{t("meet.invite.email.hint")}</span>
      </button>
      <p className="text-micro text-muted">{t("meet.invite.limits", { code: room })}</p>
    </div>
  );
}

export function SalaPill({ sala }: { sala: SalaSession }) {
  const speaker = sala.roster.participants.find((p) => p.speaking);
  return (
    <span data-sala-pill className="inline-flex items-center gap-1 text-caption">
      {t("sala.status")}
      {speaker ? (
        <span className="max-w-[90px] truncate">{firstWord(speaker.name)}</span>
      ) : (
        sala.roster.participants.length > 0 && <span>· {t("sala.people", { n: sala.roster.participants.length })}</span>
      )}
    </span>
  );
}
