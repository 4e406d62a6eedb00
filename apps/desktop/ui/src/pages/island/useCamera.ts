// The island's camera: its status and controls, the badge overlay and the picture delay it
// keeps native code in step with, and the billing of camera time.
import { useEffect, useMemo, useRef, useState } from "react";
import { logEvent } from "../../api/logs";
import type { useApp } from "../../auth/useApp";
import { salaOf } from "../../rooms/session";
import { inDesktopShell, vcamCommands } from "../../runtime/bridge";
import type { PageSettings } from "../../settings/types";
import type { EngineShell, EngineSource } from "../../state/types";
import { effectiveCameraDelay, sentenceLatencyMs } from "../settings/camera";
import type { MinutesHook } from "../settings/hooks";
import { useCameraSourceGuard, useVcamControls, vcamTurnOff } from "../settings/vcam";
import { onAvatarPick, takeAvatarPick } from "./avatarPick";
import {
  badgeKinds,
  billingBlock,
  CameraBillingStore,
  cameraLook,
  cameraModes,
  cameraOnAir,
  CameraUsageTicker,
  DelaySender,
  LatencyMeter,
  OverlaySender,
  USAGE_TICK_MS,
  type BadgeKind,
  type BlockReason,
  type CameraBilling,
  type CameraModes,
} from "./camera";
import { renderOverlay } from "./overlayCanvas";

type App = ReturnType<typeof useApp>;

export type CameraInput = {
  app: App;
  engine: EngineShell;
  source: EngineSource;
  settings: PageSettings;
  minutes: MinutesHook;
  version: string;
  openCard: () => void;
  openMinutesNotice: () => void;
};

function useOverlay(kinds: BadgeKind[], lang: string, supported: boolean) {
  const sender = useMemo(
    () => new OverlaySender(renderOverlay, (rgba, width, height) => vcamCommands.setOverlay(rgba, width, height)),
    [],
  );
  const key = kinds.join("+");
  useEffect(() => {
    sender.update(kinds, lang, supported && inDesktopShell);
  }, [sender, key, lang, supported]); // eslint-disable-line react-hooks/exhaustive-deps
}

// The measured latency follows the engine's sentences outside React: a new sentence renders the
// island again only when the mean moves.
function useMeasuredLatency(source: EngineSource): number | null {
  const meter = useMemo(() => new LatencyMeter(), []);
  const [mean, setMean] = useState<number | null>(null);
  useEffect(() => {
    let seen: unknown = null;
    let shown: number | null = null;
    const read = () => {
      const { sentences } = source.getView();
      if (sentences === seen) return;
      seen = sentences;
      for (const s of sentences) {
        const ms = sentenceLatencyMs({ dir: s.direction, latency: s.latency });
        if (ms !== undefined) meter.feed(s.key, ms);
      }
      if (meter.mean !== shown) setMean((shown = meter.mean));
    };
    read();
    return source.subscribe(read);
  }, [source, meter]);
  return mean;
}

function useCameraDelay(source: EngineSource, modes: CameraModes, delay: unknown, supported: boolean) {
  const measured = useMeasuredLatency(source);
  const target = effectiveCameraDelay(
    { videoSource: modes.video, translated: modes.audio === "translated" },
    delay,
    measured,
  );
  const sender = useMemo(() => new DelaySender((ms) => vcamCommands.setDelay(ms)), []);
  useEffect(() => {
    sender.update(target, supported && inDesktopShell);
  }, [sender, target, supported]);
}

// Which account the usage reports go out under, read when a report is due.
function accountOf(app: App): "ready" | "signed_out" | "none" {
  if (!app.ready || app.configMissing) return "none";
  if (!app.user) return app.mode === "supabase" ? "signed_out" : "none";
  return app.webUrl ? "ready" : "none";
}

function useCameraBilling(x: CameraInput, onAir: boolean) {
  const latest = useRef(x);
  latest.current = x;
  const [billing, setBilling] = useState<CameraBilling>({ live: null, block: null });
  const store = useMemo(
    () =>
      new CameraBillingStore({
        changed: setBilling,
        turnOff: () => void vcamTurnOff(),
        blocked: (reason: BlockReason) =>
          reason === "no_minutes" ? latest.current.openMinutesNotice() : latest.current.openCard(),
        refreshMinutes: () => void latest.current.minutes.refresh().catch(() => undefined),
        log: (level, event, message, context) => logEvent(level, event, message, context),
      }),
    [],
  );
  const ticker = useMemo(
    () =>
      new CameraUsageTicker({
        now: () => Date.now(),
        uuid: () => crypto.randomUUID(),
        account: () => accountOf(latest.current.app),
        report: ({ id, totalS }) => {
          const web = latest.current.app.session.web();
          if (!web) return Promise.resolve({ kind: "retry" as const });
          return web.reportCamera({ id, totalS, version: latest.current.version || undefined });
        },
        answered: (answer, final) => store.answered(answer, final),
        block: (reason) => store.block(reason),
      }),
    [store],
  );
  // A tick when the camera goes on or off air or the account changes (a usage the account kept
  // back goes out then), then every 5 s while there is something to do.
  const account = accountOf(x.app);
  useEffect(() => {
    ticker.tick(onAir);
    const id = window.setInterval(() => {
      ticker.tick(onAir);
      if (!onAir && !ticker.busy) window.clearInterval(id);
    }, USAGE_TICK_MS);
    return () => window.clearInterval(id);
  }, [ticker, onAir, account]);
  return { billing, clearBlock: () => store.clearBlock() };
}

export function useIslandCamera(x: CameraInput) {
  const controls = useVcamControls();
  const { status } = controls;
  useCameraSourceGuard(status);
  const supported = status?.supported === true;
  const { engine, settings } = x;
  const roomSession = Boolean(engine.sessions.room);
  const modes = cameraModes({
    status,
    running: engine.state.status === "running",
    passthrough: engine.state.passthrough === true,
    roomSession,
    roomCallVoice: String(salaOf(engine.state)?.callVoice ?? ""),
    translateOut: settings.translateOut,
  });
  const kinds = badgeKinds(modes, settings.aiBadge);
  useOverlay(kinds, settings.targetLang || "en", supported);
  useCameraDelay(x.source, modes, settings.cameraDelay, supported);
  const onAir = cameraOnAir(status);
  const { billing, clearBlock } = useCameraBilling(x, onAir);
  const standing = billing.live ?? x.minutes.view?.balance.camera ?? null;
  const videoFactor = standing?.videoFactor ?? x.minutes.view?.balance.videoFactor ?? 0;

  const { openCard } = x;
  useEffect(() => {
    if (takeAvatarPick()) openCard();
    return onAvatarPick(() => takeAvatarPick() && openCard());
  }, [openCard]);

  return {
    controls,
    status,
    supported,
    look: status ? cameraLook(status) : null,
    modes,
    kinds,
    onAir,
    videoFactor,
    block: billingBlock(billing, standing),
    clearBlock,
  };
}

export type IslandCamera = ReturnType<typeof useIslandCamera>;
