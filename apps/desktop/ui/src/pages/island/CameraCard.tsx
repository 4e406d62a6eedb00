// The island's camera surfaces: the strip's camera button, the one-line camera row and the
// camera card. They draw what `useIslandCamera` gathers.
import { useEffect, useState, type ReactNode } from "react";
import { currentUiLocale } from "../../i18n/locales";
import { camText, translate } from "../../i18n/translate";
import { Badge, Button, Select, Switch } from "../../kit";
import { cx } from "../../kit/cx";
import { CameraIcon, CloseIcon } from "../../kit/icons";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import { PREVIEW_HEIGHT, PREVIEW_WIDTH, type VcamStatus } from "../settings/camera";
import { useCameraList, useVcamPreview } from "../settings/vcam";
import { badgeText, cameraErrorLine, type BlockReason, type CameraAction, type CameraTone } from "./camera";
import type { IslandCamera } from "./useCamera";

const TONE: Record<CameraTone, string> = {
  live: "bg-accent",
  busy: "bg-info",
  warn: "bg-warning",
  error: "bg-danger",
  off: "bg-control-off",
};
const cardClass = "rounded-lg bg-surface p-3 text-ink shadow-card";

// A label whose text may lack its placeholder still shows the value.
const labelled = (text: string, value: string) => (text.includes(value) ? text : `${text}: ${value}`);

function ToneDot({ tone }: { tone: CameraTone }) {
  return <span data-cam-dot={tone} className={cx("inline-block h-2 w-2 shrink-0 rounded-pill", TONE[tone])} />;
}

export function CameraButton({
  camera,
  cardOpen,
  onPress,
}: {
  camera: IslandCamera;
  cardOpen: boolean;
  onPress: () => void;
}) {
  const { status, look } = camera;
  if (!camera.supported || !status || !look) return null;
  const enabled = status.enabled === true;
  return (
    <button
      type="button"
      data-tour="camera"
      data-camera-button={cardOpen || enabled ? "active" : "idle"}
      className={cx("relative text-caption", cardOpen || enabled ? "text-accent" : "text-ink-2")}
      title={enabled ? translate("bar.camera.on") : camText("cam.button")}
      onClick={onPress}
    >
      <CameraIcon />
      {enabled && look.state !== "live" && (
        <span className="absolute -right-1 -top-1">
          <ToneDot tone={look.tone} />
        </span>
      )}
    </button>
  );
}

function Preview({ status, small }: { status: VcamStatus; small: boolean }) {
  const { canvas, empty } = useVcamPreview(status);
  return (
    <div
      className={cx("relative overflow-hidden rounded-md bg-black", small ? "h-[27px] w-12" : "w-full")}
      style={small ? undefined : { aspectRatio: `${PREVIEW_WIDTH} / ${PREVIEW_HEIGHT}` }}
    >
      <canvas
        ref={canvas}
        width={PREVIEW_WIDTH}
        height={PREVIEW_HEIGHT}
        aria-label={camText("cam.preview.alt")}
        className={cx("h-full w-full", empty && "invisible")}
      />
      {empty && !small && (
        <span className="absolute inset-0 flex items-center justify-center text-micro text-muted">
          {camText(status.enabled === true ? "cam.preview.empty" : "cam.body.off")}
        </span>
      )}
    </div>
  );
}

const sourceName = (source: unknown) =>
  source === "camera"
    ? camText("cam.face")
    : camText(`cam.source.${source === "own_avatar" ? "own_avatar" : "bank_avatar"}`);

// Under the command strip and the room view while the camera is on and its card is closed.
export function CameraRow({ camera, onOpen }: { camera: IslandCamera; onOpen: () => void }) {
  const { status, look, controls } = camera;
  if (!status || !look || status.enabled !== true || status.installed !== true || look.state === "off") return null;
  const avatar = status.source !== "camera";
  return (
    <div data-camera-row className="flex items-center gap-2 text-caption">
      <button type="button" title={camText("cam.open")} onClick={onOpen}>
        <Preview status={status} small />
      </button>
      <ToneDot tone={look.tone} />
      {look.state === "live" ? (
        <>
          <span>{`${camText("cam.state.live")} · ${sourceName(status.source)}`}</span>
          {avatar && (
            <button type="button" className="text-accent" onClick={() => void controls.setSource("camera")}>
              {camText("cam.useFace")}
            </button>
          )}
        </>
      ) : (
        <>
          <span>{camText(look.head)}</span>
          <ActionButton camera={camera} action={look.action} size="sm" />
        </>
      )}
    </div>
  );
}

function ActionButton({
  camera,
  action,
  size = "md",
}: {
  camera: IslandCamera;
  action: CameraAction;
  size?: "sm" | "md";
}) {
  const { controls } = camera;
  if (!action) return null;
  const installing = controls.pending === "install";
  const [label, run] = {
    install: [installing ? "cam.installing" : "cam.install", () => void controls.install()],
    privacy: ["cam.privacy.open", () => void controls.openPrivacy()],
    approval: ["cam.approval.open", () => void controls.openPrivacy()],
    retry: ["cam.retry", () => void controls.setEnabled(true)],
    turnOff: ["cam.turnOff", () => void controls.setEnabled(false)],
  }[action] as [string, () => void];
  return (
    <Button data-cam-action={action} size={size} variant="secondary" disabled={installing} onClick={run}>
      {camText(label)}
    </Button>
  );
}

function ErrorLine({ camera }: { camera: IslandCamera }) {
  const line = cameraErrorLine(camera.status, camera.controls.failed);
  if (!line) return null;
  return (
    <p data-cam-error className="text-micro text-danger">
      {camText(line.key)}
      {line.support && (
        <span className="ms-1 text-muted">
          {labelled(camText("cam.support", { code: line.support }), line.support)}
        </span>
      )}
    </p>
  );
}

function SetupCommand({ command }: { command: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const id = window.setTimeout(() => setCopied(false), 1_600);
    return () => window.clearTimeout(id);
  }, [copied]);
  const copy = () =>
    inDesktopShell &&
    nativeCommands.copyText(command).then(
      () => setCopied(true),
      () => undefined,
    );
  return (
    <div className="space-y-1">
      <Badge>{camText("cam.optional")}</Badge>
      <div className="flex items-center gap-2">
        <code className="flex-1 break-all rounded-sm bg-surface-2 px-2 py-1 text-micro">{command}</code>
        <Button size="sm" variant="ghost" onClick={() => void copy()}>
          {camText(copied ? "cam.copied" : "cam.copy")}
        </Button>
      </div>
    </div>
  );
}

// The left column: the setup for a camera that cannot be switched yet, else the picture and state.
function CameraState({ camera }: { camera: IslandCamera }) {
  const { status, look } = camera;
  if (!status || !look) return null;
  const command = typeof status.setupCommand === "string" ? status.setupCommand : "";
  const texts = (
    <>
      <p className="font-head text-body">{camText(look.head)}</p>
      <p className="text-caption text-muted">{camText(look.body)}</p>
    </>
  );
  if (!look.togglable)
    return (
      <div className="w-[300px] shrink-0 space-y-2">
        {texts}
        {command && <SetupCommand command={command} />}
        <ErrorLine camera={camera} />
        <ActionButton camera={camera} action={look.action} />
      </div>
    );
  const enabled = status.enabled === true;
  const inUse = typeof status.inUse === "string" ? status.inUse : "";
  return (
    <div className="w-[300px] shrink-0 space-y-2">
      <div className="relative">
        <Preview status={status} small={false} />
        <span className="absolute start-2 top-2 flex items-center gap-1 rounded-pill bg-black/60 px-2 text-micro">
          <ToneDot tone={look.tone} />
          {camText(`cam.state.${look.state}`)}
        </span>
      </div>
      {enabled && texts}
      {enabled && look.state === "live" && inUse && (
        <p className="text-micro text-muted">{camText("cam.inUse", { name: inUse })}</p>
      )}
      {enabled && <ErrorLine camera={camera} />}
      {enabled && <ActionButton camera={camera} action={look.action} />}
    </div>
  );
}

const BLOCK_KEY: Record<BlockReason, string> = {
  paid_only: "paidOnly",
  no_minutes: "noMinutes",
  signed_out: "signedOut",
};

function BillingBlock({ reason, onBilling }: { reason: BlockReason | null; onBilling: () => void }) {
  if (!reason) return null;
  const k = BLOCK_KEY[reason];
  const button = reason === "paid_only" ? "cam.bill.plans" : reason === "no_minutes" ? "cam.bill.buy" : null;
  return (
    <div data-cam-block={reason} className="space-y-1 rounded-md bg-surface-2 p-2">
      <p className="font-head text-caption">{camText(`cam.bill.${k}.head`)}</p>
      <p className="text-micro text-muted">{camText(`cam.bill.${k}.body`)}</p>
      {button && (
        <Button size="sm" onClick={onBilling}>
          {camText(button)}
        </Button>
      )}
    </div>
  );
}

function BadgeBlock({
  camera,
  aiBadge,
  onAiBadge,
}: {
  camera: IslandCamera;
  aiBadge: boolean;
  onAiBadge: (on: boolean) => void;
}) {
  const locale = currentUiLocale();
  const list = camera.kinds.map((k) => badgeText(k, locale)).join(" · ");
  return (
    <div className="space-y-1">
      <div className="flex items-center justify-between gap-2">
        <span className="text-caption">{camText("cam.mode.badge")}</span>
        <Switch size="sm" checked={aiBadge} onChange={onAiBadge} label={camText("cam.mode.badge")} />
      </div>
      <p data-cam-badges className="text-micro text-muted">
        {list ? labelled(camText("cam.mode.badges", { list }), list) : camText("cam.mode.badges.none")}
      </p>
      {camera.modes.video === "camera" && <Badge tone="accent">{camText("cam.mode.free")}</Badge>}
    </div>
  );
}

function CameraChoice({ camera }: { camera: IslandCamera }) {
  const { status, controls } = camera;
  const cameras = useCameraList(true);
  const current = typeof status?.cameraId === "string" ? status.cameraId : "";
  return (
    <label className="block space-y-1 text-caption">
      <span>{camText("cam.realCamera")}</span>
      <Select
        value={current}
        disabled={controls.pending === "camera" || cameras.length === 0}
        onChange={(e) => void controls.setCamera(e.target.value || null)}
      >
        {cameras.length === 0 ? (
          <option value="">{camText("cam.realCamera.none")}</option>
        ) : (
          <>
            <option value="">{camText("cam.realCamera.default")}</option>
            {cameras.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
              </option>
            ))}
          </>
        )}
      </Select>
    </label>
  );
}

export function CameraCard(p: {
  camera: IslandCamera;
  aiBadge: boolean;
  onAiBadge: (on: boolean) => void;
  onBilling: () => void;
  onClose: () => void;
}): ReactNode {
  const { camera } = p;
  const { status, look, controls } = camera;
  if (!status || !look) return null;
  return (
    <div data-pop-card data-camera-card className={`mx-auto w-[660px] space-y-3 ${cardClass}`}>
      <div className="flex items-center gap-2">
        <p className="flex-1 font-head text-body">{camText("cam.title")}</p>
        {look.togglable && (
          <Switch
            checked={status.enabled === true}
            disabled={controls.pending === "toggle"}
            label={camText("cam.switch")}
            onChange={(on) => void controls.setEnabled(on)}
          />
        )}
        <button type="button" aria-label={camText("cam.close")} title={camText("cam.close")} onClick={p.onClose}>
          <CloseIcon />
        </button>
      </div>
      <div className="flex gap-4">
        <CameraState camera={camera} />
        <div className="min-w-0 flex-1 space-y-3">
          <BillingBlock reason={camera.block} onBilling={p.onBilling} />
          {look.togglable && <BadgeBlock camera={camera} aiBadge={p.aiBadge} onAiBadge={p.onAiBadge} />}
          {look.togglable && status.source === "camera" && <CameraChoice camera={camera} />}
          <p className="text-micro text-muted">{camText("cam.hint")}</p>
        </div>
      </div>
    </div>
  );
}
