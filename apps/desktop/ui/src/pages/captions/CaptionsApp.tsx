// The caption overlay window: the feed of final captions and the newest live line, laid out
// to the left, below the island or freely; nothing in mode "island".
import { useEffect, useMemo, useRef, useState } from "react";
import { useApp } from "../../auth/useApp";
import { translate } from "../../i18n/translate";
import { inDesktopShell, nativeCommands, nativeEvents } from "../../runtime/bridge";
import { currentWindow } from "../../runtime/window";
import { useSettings } from "../../settings/useSettings";
import { startHitRects } from "../island/dom";
import {
  emptyLive,
  feedEntryOfEvent,
  feedEntryOfMeeting,
  liveOnEvent,
  liveOnSession,
  newestLive,
  pushFeed,
} from "../../captions/feed";
import {
  FADE_END_MS,
  MODE_MAX,
  pairFromFeed,
  readCaptionMode,
  rowsThatFit,
  type CaptionFeedEntry,
  type CaptionMode,
} from "../../captions/pairs";
import { CaptionModeIcon, CaptionPairsView, HeldSize, meOf, useFadeClock, type Me } from "../../captions/views";
import { CloseIcon } from "../../kit/icons";

function useCaptionFeed() {
  const [feed, setFeed] = useState<CaptionFeedEntry[]>([]);
  const [live, setLive] = useState(emptyLive);
  useEffect(() => {
    if (!inDesktopShell) return;
    const stops = [
      nativeEvents.onEvent((ev) => {
        const now = Date.now();
        const entry = feedEntryOfEvent(ev, now);
        if (entry) setFeed((f) => pushFeed(f, entry));
        setLive((s) => liveOnEvent(s, ev, now));
      }),
      nativeEvents.onMeetingCaption((ev) => {
        const entry = feedEntryOfMeeting(ev, Date.now());
        if (entry) setFeed((f) => pushFeed(f, entry));
      }),
      nativeEvents.onSession((ev) => setLive((s) => liveOnSession(s, ev))),
    ];
    return () => stops.forEach((p) => void p.then((f) => f()).catch(() => undefined));
  }, []);
  return { feed, live };
}

// Re-renders once the newest live line has stood still long enough to be closing.
function useClosingTick(changedAt: number | null) {
  const [, set] = useState(0);
  useEffect(() => {
    if (changedAt === null) return;
    const wait = changedAt + 1_200 - Date.now();
    if (wait <= 0) return;
    const id = window.setTimeout(() => set((n) => n + 1), wait + 5);
    return () => window.clearTimeout(id);
  }, [changedAt]);
}

function usePanelHeight() {
  const ref = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState<number | null>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const obs = new ResizeObserver(() => setHeight(el.getBoundingClientRect().height));
    obs.observe(el);
    return () => obs.disconnect();
  });
  return { ref, height };
}

function CloseButton() {
  return (
    <button
      type="button"
      data-captions-close
      title={translate("captions.close")}
      aria-label={translate("captions.close")}
      className="absolute right-2 top-2 hidden h-6 w-6 items-center justify-center rounded-pill bg-surface-3 text-ink group-hover:flex"
      onClick={() => {
        if (inDesktopShell) void nativeCommands.saveSettingsPatch({ captionMode: "island" }).catch(() => undefined);
      }}
    >
      <CloseIcon />
    </button>
  );
}

// The user's bubble in this window: the island's own record does not reach another page.
function useMe(): Me {
  const { user } = useApp();
  return useMemo(() => meOf(user), [user]);
}

export function CaptionsApp() {
  const { settings } = useSettings();
  const me = useMe();
  const queryMode = new URLSearchParams(location.search).get("mode");
  const mode: CaptionMode = readCaptionMode(queryMode ?? settings.captionMode);
  const { feed, live } = useCaptionFeed();
  const lines = Object.values(live.lines);
  const newestChange = lines.length ? Math.max(...lines.map((l) => l.changedAt)) : null;
  useClosingTick(newestChange);
  const panel = usePanelHeight();
  const reserve = mode === "left" ? 56 : 28;
  // Only rows that can be on screen fade for anyone, each step a render. The feed is newest
  // first, so once those have gone every older entry has too.
  const shownAtMost =
    mode === "island" ? 0 : Math.min(MODE_MAX[mode], mode === "below" ? 2 : rowsThatFit(panel.height, reserve, false));
  const now = useFadeClock(feed.slice(0, shownAtMost).map((e) => e.at));
  const liveLine = newestLive(live, Date.now());
  const pairs = useMemo(
    () =>
      feed
        .filter((e) => now - e.at < FADE_END_MS)
        .slice(0, MODE_MAX[mode])
        .map((e) => ({ ...pairFromFeed(e), voiceUntil: live.voices[e.key]?.until })),
    [feed, now, mode, live.voices],
  );

  useEffect(() => {
    if (!inDesktopShell) return;
    return startHitRects((rects) => nativeCommands.setCaptionsHitRects(rects));
  }, []);

  return <div data-captions-mode={mode}>{overlay()}</div>;

  function overlay() {
    if (mode === "island") return null;
    if (mode === "below") {
      if (pairs.length === 0 && !liveLine) return null;
      return (
        <div className="fixed inset-x-0 bottom-0 flex justify-center p-2">
          <div data-hit className="group relative max-w-[900px] rounded-xl bg-surface/90 px-4 py-3 shadow-island">
            <CloseButton />
            <HeldSize>
              <CaptionPairsView pairs={pairs} live={liveLine} now={now} me={me} size="strip" max={2} />
            </HeldSize>
          </div>
        </div>
      );
    }
    const rows = rowsThatFit(panel.height, reserve, liveLine !== null);
    const body =
      pairs.length === 0 && !liveLine ? (
        <p className="text-body text-muted">{translate("captions.empty")}</p>
      ) : (
        <CaptionPairsView pairs={pairs} live={liveLine} now={now} me={me} size="panel" max={rows} />
      );
    if (mode === "left") {
      return (
        <div ref={panel.ref} className="fixed inset-0 flex flex-col justify-end p-2">
          <div data-hit className="group relative rounded-xl bg-surface/90 p-3 shadow-island">
            <CloseButton />
            <div className="mb-2 flex items-center gap-2 text-caption text-muted">
              <CaptionModeIcon mode="left" />
              <span>{translate("captions.title")}</span>
            </div>
            {body}
          </div>
        </div>
      );
    }
    return (
      <div ref={panel.ref} className="fixed inset-0 p-1">
        <div
          data-hit
          title={translate("captions.drag")}
          className="group relative h-full overflow-hidden rounded-xl bg-surface/90 p-3 shadow-island"
          onPointerDown={(e) => {
            if (e.button === 0 && inDesktopShell && !(e.target as HTMLElement).closest("button"))
              void currentWindow.startDragging().catch(() => undefined);
          }}
        >
          <CloseButton />
          {body}
          <span
            title={translate("captions.resize")}
            className="absolute bottom-0 right-0 h-4 w-4 cursor-se-resize"
            onPointerDown={(e) => {
              e.stopPropagation();
              if (inDesktopShell) void currentWindow.startResizeDragging("SouthEast").catch(() => undefined);
            }}
          />
        </div>
      </div>
    );
  }
}
