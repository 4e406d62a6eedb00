// The caption rows every caption display shares: pairs with their fade and rank, the live
// line, and the clock that re-renders them when the next fade step is due.
import { memo, useEffect, useRef, useState, type CSSProperties } from "react";
import { Flag } from "../i18n/Flag";
import { translate } from "../i18n/translate";
import {
  HISTORY_OPACITY,
  fadeOf,
  nextFadeTickMs,
  rankOpacity,
  shownPairs,
  type CaptionMode,
  type CaptionPair,
  type CaptionSize,
} from "./pairs";
import { BelowModeIcon, FreeModeIcon, IslandModeIcon, LeftModeIcon, SpeakerIcon } from "../kit/icons";

export type CaptionLive = {
  key: string;
  self: boolean;
  name: string;
  initials?: string;
  srcLang: string;
  text: string;
  closing: boolean;
};
export type Me = { name: string; email: string; picture: string };
export const meOf = (user: { name: string; email: string; avatarUrl: string } | null | undefined): Me => ({
  name: user?.name ?? "",
  email: user?.email ?? "",
  picture: user?.avatarUrl ?? "",
});

// A caption is someone else's words: shown as text only and cut long before it can swamp a row.
const MAX_CHARS = 500;
export const clip = (text: string) => (text.length > MAX_CHARS ? `${text.slice(0, MAX_CHARS)}…` : text);

let defaultMe: Me = { name: "", email: "", picture: "" };
export function setDefaultMe(me: Me) {
  defaultMe = me;
}

const SIZE_TEXT: Record<CaptionSize, [string, string]> = {
  island: ["text-h3", "text-body"],
  panel: ["text-h3", "text-body"],
  strip: ["text-h1", "text-h3"],
};

// Re-renders when the next fade step of any of `ats` is due. Pass only the times of the rows
// shown: a pair that is not on screen fades for nobody, and each step costs a render.
export function useFadeClock(ats: readonly number[]): number {
  const [now, setNow] = useState(() => Date.now());
  const key = ats.join(",");
  useEffect(() => {
    const wait = nextFadeTickMs(ats, Date.now());
    if (wait === null) return;
    const id = window.setTimeout(() => setNow(Date.now()), wait);
    return () => window.clearTimeout(id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, now]);
  return now;
}

// Rows are memoised: captions arrive ten times a second and only the changed row should
// render again, so their props are plain values or objects that keep their identity.
const Bubble = memo(function Bubble({ self, initials, me }: { self: boolean; initials: string; me: Me }) {
  const [broken, setBroken] = useState(false);
  if (self && me.picture && !broken) {
    return (
      <img
        className="h-5 w-5 shrink-0 rounded-pill object-cover"
        src={me.picture}
        alt=""
        onError={() => setBroken(true)}
      />
    );
  }
  const letter = self ? (me.name || me.email).trim().charAt(0).toUpperCase() || "·" : initials || "•";
  return (
    <span
      data-bubble
      className="flex h-5 w-5 shrink-0 items-center justify-center rounded-pill bg-surface-3 text-micro text-ink-2"
    >
      {letter}
    </span>
  );
});

const clampStyle = (lines: number): CSSProperties => ({
  display: "-webkit-box",
  WebkitLineClamp: lines,
  WebkitBoxOrient: "vertical",
  overflow: "hidden",
  overflowWrap: "anywhere",
});

function Dots() {
  return (
    <span aria-label={translate("captions.pending")} className="text-muted">
      •••
    </span>
  );
}

const voicePlaying = (pair: CaptionPair, now: number) => pair.voiceUntil !== undefined && pair.voiceUntil > now;

const PairRow = memo(function PairRow({
  pair,
  opacity,
  size,
  big,
  me,
  lines,
  voice,
}: {
  pair: CaptionPair;
  opacity: number;
  size: CaptionSize;
  big: boolean;
  me: Me;
  lines: number;
  voice: boolean;
}) {
  const [large, small] = SIZE_TEXT[size];
  return (
    <div data-caption-row={pair.key} className="flex items-start gap-2" style={{ opacity }}>
      <Bubble self={pair.self} initials={pair.initials} me={me} />
      <div className="min-w-0 flex-1">
        <div className={`flex items-start gap-1 ${pair.same ? (big ? large : small) : `${small} text-muted`}`}>
          {pair.name && <span className="shrink-0 font-head">{pair.name}</span>}
          {pair.srcLang && <Flag lang={pair.srcLang} size={12} />}
          <span data-caption-src style={clampStyle(lines)}>
            {clip(pair.src)}
          </span>
        </div>
        {!pair.same && (
          <div className={`flex items-start gap-1 ${big ? large : small} text-ink`}>
            <span aria-hidden>↳</span>
            {pair.mtPending ? (
              <span className="text-muted">{translate("captions.mtPending")}</span>
            ) : pair.dst ? (
              <span data-caption-dst style={clampStyle(lines)}>
                {clip(pair.dst)}
              </span>
            ) : (
              <Dots />
            )}
            {voice && (
              <span title={translate("captions.voicePlaying")}>
                <SpeakerIcon size={12} />
              </span>
            )}
          </div>
        )}
      </div>
    </div>
  );
});

// Out of the layout and unseen, but still laid out, so its flag keeps its image.
const RESTING: CSSProperties = { position: "absolute", visibility: "hidden", pointerEvents: "none" };

const LiveRow = memo(function LiveRow({
  live,
  size,
  me,
  resting = false,
}: {
  live: CaptionLive;
  size: CaptionSize;
  me: Me;
  resting?: boolean;
}) {
  const [, small] = SIZE_TEXT[size];
  return (
    <div
      data-caption-live={resting ? undefined : ""}
      aria-hidden={resting || undefined}
      style={resting ? RESTING : undefined}
      className={`flex items-start gap-2 ${small}`}
    >
      <Bubble self={live.self} initials={live.initials ?? ""} me={me} />
      <div className="min-w-0 flex-1">
        <div className={`flex items-start gap-1 ${live.closing ? "text-muted" : "italic text-ink-2"}`}>
          {live.name && <span className="shrink-0 font-head not-italic">{live.name}</span>}
          {live.srcLang && <Flag lang={live.srcLang} size={12} />}
          <span style={clampStyle(2)}>
            {clip(live.text)}
            {live.closing ? "" : "…"}
          </span>
        </div>
        {live.closing && (
          <div className="flex gap-1">
            <span aria-hidden>↳</span>
            <Dots />
          </div>
        )}
      </div>
    </div>
  );
});

export type PairsProps = {
  pairs: readonly CaptionPair[];
  live: CaptionLive | null;
  now?: number;
  prev?: number;
  me?: Me;
  size: CaptionSize;
  max?: number;
};

export function CaptionPairsView({ pairs, live, now: given, prev, me, size, max }: PairsProps) {
  const voiceAts = pairs.map((p) => p.voiceUntil ?? 0).filter((v) => v > Date.now());
  const [, setTick] = useState(0);
  useEffect(() => {
    if (voiceAts.length === 0) return;
    const wait = Math.min(60_000, Math.max(50, Math.min(...voiceAts) - Date.now()));
    const id = window.setTimeout(() => setTick((n) => n + 1), wait);
    return () => window.clearTimeout(id);
  }, [voiceAts.join(",")]); // eslint-disable-line react-hooks/exhaustive-deps
  // The voice mark follows the wall clock: the fade clock's `now` moves only on fade steps, and
  // the voice timer above re-renders this view alone.
  const wall = Date.now();
  const now = given ?? wall;
  const who = me ?? defaultMe;
  const shown = shownPairs(pairs, { max, prev, liveClosing: live?.closing === true });
  // The live row stays mounted between lines, resting unseen while nobody speaks: mounted anew
  // for each line, it laid out a new flag image each time, and the web engine kept memory for
  // every new image it painted, so the web process grew for as long as captions flowed.
  const lastLive = useRef(live);
  if (live) lastLive.current = live;
  const rested = lastLive.current;
  return (
    <div data-caption-pairs className="flex flex-col gap-1">
      {shown.map(({ pair, rank }) => (
        <PairRow
          key={pair.key}
          pair={pair}
          opacity={fadeOf(now - pair.at) * rankOpacity(rank)}
          size={size}
          big={rank === 0}
          me={who}
          lines={6}
          voice={voicePlaying(pair, wall)}
        />
      ))}
      {live ? (
        <LiveRow live={live} size={size} me={who} />
      ) : (
        rested && <LiveRow live={rested} size={size} me={who} resting />
      )}
    </div>
  );
}

// Older entries above the shown pairs, in a box that follows the bottom while the user is there.
export function CaptionHistoryView({ history, ...rest }: PairsProps & { history: readonly CaptionPair[] }) {
  const box = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const shownKeys = new Set(
    shownPairs(rest.pairs, { max: rest.max, prev: rest.prev, liveClosing: rest.live?.closing === true }).map(
      (p) => p.pair.key,
    ),
  );
  const older = [...history].filter((p) => !shownKeys.has(p.key)).sort((a, b) => a.at - b.at);
  useEffect(() => {
    const el = box.current;
    if (el && atBottom.current) el.scrollTop = el.scrollHeight;
  });
  return (
    <div
      ref={box}
      className="flex max-h-[176px] flex-col gap-1 overflow-y-auto"
      onScroll={(e) => {
        const el = e.currentTarget;
        atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 8;
      }}
    >
      {older.map((pair) => (
        <PairRow
          key={pair.key}
          pair={pair}
          opacity={HISTORY_OPACITY}
          size={rest.size}
          big={false}
          me={rest.me ?? defaultMe}
          lines={6}
          voice={voicePlaying(pair, Date.now())}
        />
      ))}
      <CaptionPairsView {...rest} />
    </div>
  );
}

const MODE_ICON = { island: IslandModeIcon, left: LeftModeIcon, below: BelowModeIcon, free: FreeModeIcon } as const;

export function CaptionModeIcon({ mode }: { mode: CaptionMode }) {
  const Icon = MODE_ICON[mode];
  return <Icon size={16} />;
}

export const captionModeLabel = (mode: CaptionMode) =>
  `${translate(`captions.btn.${mode}`)} · ${translate("captions.btn.next")}`;

export function CaptionModeButton({ mode, onCycle }: { mode: CaptionMode; onCycle: () => void }) {
  const label = captionModeLabel(mode);
  return (
    // A new element per place: a tooltip already shown is read again instead of naming the old place.
    <button
      key={mode}
      type="button"
      data-tour="captions"
      data-caption-mode={mode}
      aria-label={label}
      title={label}
      onClick={onCycle}
      className="flex h-7 w-7 items-center justify-center rounded-pill text-ink-2 hover:bg-surface-3"
    >
      <CaptionModeIcon mode={mode} />
    </button>
  );
}

export function CaptionsElsewhere({ mode }: { mode: Exclude<CaptionMode, "island"> }) {
  return (
    <div className="flex items-center gap-2 text-caption text-muted">
      <CaptionModeIcon mode={mode} />
      <span>{translate(`captions.here.${mode}`)}</span>
    </div>
  );
}
