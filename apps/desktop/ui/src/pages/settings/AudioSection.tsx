// The audio section (devices in use, microphone test, virtual microphone, call capture,
// processing switches) and the advanced section beneath it.
import { useCallback, useEffect, useState } from "react";
import { osName } from "../../i18n/locales";
import { translate as t } from "../../i18n/translate";
import { Badge, Button, LevelMeter, Row, Section, Select, Switch, useMeterReading } from "../../kit";
import { cx } from "../../kit/cx";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import type { PageSettings, SettingsChange } from "../../settings/types";
import type { EngineStatus } from "../../state/types";
import {
  callCaptureChoices,
  devicesInUse,
  driverMode,
  isNoisePoor,
  virtualMicLabel,
  virtualMicReady,
  wiringText,
  type DriverMode,
  type VirtualAudioStatus,
} from "./audio";
import { useCableInstall, useDriverInstall, usePageShown, type VirtualAudio } from "./audioHooks";
import type { DeviceReport } from "./hooks";
import { NOISE_SECONDS, SPEECH_SECONDS } from "./micTest";
import { meterCopy, MicTest } from "./MicTestView";
import { shownValue } from "./values";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);
// The virtual-cable vendor's licensing page.
export const CABLE_TERMS_URL = "https://vb-audio.com/Services/licensing.htm";

export type AudioEngine = Pick<
  EngineStatus,
  | "status"
  | "micInUse"
  | "phonesInUse"
  | "defaultInput"
  | "defaultOutput"
  | "micDb"
  | "micPeakDb"
  | "micClip"
  | "micVoice"
  | "micQuality"
  | "speakerEcho"
  | "wiring"
>;

type Props = {
  settings: PageSettings;
  update: (change: SettingsChange) => void;
  devices: DeviceReport | null;
  engine: AudioEngine;
  onRefresh: () => void;
  platform: string;
  compact: boolean;
  // One poll of the virtual audio status serves this section and the advanced one.
  virtual: VirtualAudio;
};

// A running microphone test has its own meter; the row's would read "off" over it.
function MicMeter({ engine, testing }: { engine: AudioEngine; testing: boolean }) {
  const running = engine.status === "running" && !testing;
  const reading = useMeterReading(
    running
      ? {
          levelDb: engine.micDb,
          peakDb: engine.micPeakDb,
          clip: engine.micClip,
          voice: engine.micVoice,
          noisePoor: isNoisePoor(engine.micQuality),
        }
      : null,
    running,
  );
  return <LevelMeter size="row" reading={reading} copy={meterCopy()} off={!testing} />;
}

function DriverButton({ mode, busy, run }: { mode: DriverMode; busy: boolean; run: () => void }) {
  if (mode.kind === "vbcable" || (mode.kind === "installed" && !mode.update)) return null;
  if (mode.kind === "approval")
    return (
      <div className="flex gap-2">
        <Button size="sm" variant="secondary" onClick={() => quiet(nativeCommands.openExtensionsSettings())}>
          {t("vmic.driver.approve")}
        </Button>
        <Button size="sm" variant="ghost" onClick={run}>
          {t("vmic.driver.retry")}
        </Button>
      </div>
    );
  const label = busy
    ? "audio.cable.installing"
    : mode.kind === "installed"
      ? "vmic.driver.update"
      : mode.repair
        ? "vmic.driver.repair"
        : "audio.cable.install";
  return (
    <Button data-testid="driver-install" size="sm" disabled={busy} onClick={run}>
      {t(label)}
    </Button>
  );
}

function driverDetailText(mode: DriverMode, busy: boolean, message: string | null): string {
  if (busy) return t("audio.cable.installing");
  if (message) return message;
  if (mode.kind === "installed")
    return mode.update
      ? `${t("audio.cable.detail.driver")} · ${t("vmic.driver.update.detail", { version: mode.update })}`
      : t("audio.cable.detail.driver");
  if (mode.kind === "approval") return t("vmic.driver.approve.detail");
  return t(mode.kind === "install" && mode.repair ? "vmic.driver.repair.detail" : "vmic.driver.install.hint");
}

type CableProps = {
  status: VirtualAudioStatus | null;
  devices: DeviceReport | null;
  platform: string;
  after: () => void;
};

// On Linux the program makes the cable itself in the sound server: a panel says so.
function LinuxCablePanel({ present, cable }: { present: boolean; cable: ReturnType<typeof useCableInstall> }) {
  return (
    <div data-testid="vmic-linux" className="w-full space-y-2">
      <p className="text-caption text-muted">{t("vmic.linux.lead")}</p>
      <div className="flex items-center justify-between gap-2 text-caption">
        <span>
          {t("vmic.linux.server")} · <span className="text-muted">{t("vmic.linux.server.detail")}</span>
        </span>
      </div>
      <div className="flex items-center justify-between gap-2 text-caption">
        <span className={cx(!present && cable.error && "text-warning-ink")}>
          {cable.busy
            ? t("audio.cable.installing")
            : cable.error || t(present ? "vmic.linux.mic.detail" : "vmic.linux.missing")}
        </span>
        {present ? (
          <Badge tone="accent">{t("vmic.linux.ready")}</Badge>
        ) : (
          <Button data-testid="cable-install" size="sm" disabled={cable.busy} onClick={() => void cable.run()}>
            {t(cable.busy ? "audio.cable.installing" : "vmic.linux.create")}
          </Button>
        )}
      </div>
    </div>
  );
}

function CableMissing({ cable }: { cable: ReturnType<typeof useCableInstall> }) {
  return (
    <span className="text-warning-ink">
      {cable.busy ? t("audio.cable.installing") : cable.error || t("audio.cable.missing.detail")}{" "}
      <span className="text-muted">{t("audio.cable.install.hint")} </span>
      <button
        type="button"
        className="text-accent underline"
        onClick={() => quiet(inDesktopShell ? nativeCommands.openUrl(CABLE_TERMS_URL) : Promise.resolve())}
      >
        {t("vmic.terms")}
      </button>
    </span>
  );
}

function VirtualMicRow({ status, devices, platform, after }: CableProps) {
  const mode = driverMode(status);
  const present = virtualMicReady(status, platform, devices?.outputs, mode.kind === "installed");
  const cable = useCableInstall(after);
  const driver = useDriverInstall(after);
  const { clear } = cable;
  useEffect(() => {
    if (present) clear();
  }, [present, clear]);
  // Before the first status the window's own platform decides, so Linux never flashes the cable.
  if ((status?.platform ?? platform) === "linux" && mode.kind === "vbcable")
    return (
      <Row label={t("vmic.linux.title")} stacked>
        <LinuxCablePanel present={present} cable={cable} />
      </Row>
    );
  if (mode.kind !== "vbcable")
    return (
      <Row
        label={t("audio.cable")}
        detail={
          <span className={cx(driver.message && "text-warning-ink")}>
            {driverDetailText(mode, driver.busy, driver.message)}
          </span>
        }
      >
        {mode.kind === "installed" && <Badge tone="accent">{t("audio.cable.installed")}</Badge>}
        <DriverButton mode={mode} busy={driver.busy} run={() => void driver.run()} />
      </Row>
    );
  const label = virtualMicLabel(status, platform);
  const detail = present ? (
    label.toLowerCase().includes("tolvera") ? (
      t("audio.cable.detail", { name: label })
    ) : (
      t("audio.cable.detail.generic")
    )
  ) : (
    <CableMissing cable={cable} />
  );
  return (
    <Row label={t("audio.cable")} detail={detail}>
      {present ? (
        <Badge tone="accent">{t("audio.cable.installed")}</Badge>
      ) : (
        <Button
          data-testid="cable-install"
          size="sm"
          disabled={cable.busy}
          title={t("audio.cable.install.hint")}
          onClick={() => void cable.run()}
        >
          {t(cable.busy ? "audio.cable.installing" : "audio.cable.install")}
        </Button>
      )}
    </Row>
  );
}

function CallCaptureRow({ settings, update, devices, ownDriver, compact }: Props & { ownDriver: boolean }) {
  const { options, value } = callCaptureChoices(devices, shownValue(settings, "callCapture"), ownDriver);
  const missing = options.find((o) => o.value === value)?.missing === true;
  const noLoopback = devices?.loopbackSupported === false;
  return (
    <Row label={t("audio.call")} detail={t(noLoopback ? "audio.loopback.unsupported" : "audio.call.detail")}>
      <Select
        data-testid="call-capture"
        data-missing={missing || undefined}
        aria-invalid={missing || undefined}
        className={cx(compact ? "max-w-[200px]" : "max-w-[320px]", missing && "text-warning-ink ring-1 ring-warning")}
        value={value}
        onChange={(e) => update({ callCapture: e.target.value })}
      >
        {options.map((o) => (
          <option key={o.value} value={o.value} disabled={o.disabled}>
            {o.missing ? `${o.label} · ${t("audio.none")}` : o.label}
          </option>
        ))}
      </Select>
    </Row>
  );
}

function SwitchRow(p: {
  label: string;
  detail?: string;
  checked: boolean;
  compact: boolean;
  onChange: (v: boolean) => void;
}) {
  return (
    <Row label={t(p.label)} detail={p.detail}>
      <Switch size={p.compact ? "sm" : "md"} label={t(p.label)} checked={p.checked} onChange={p.onChange} />
    </Row>
  );
}

export function AudioSection(props: Props) {
  const { settings, update, devices, engine, compact } = props;
  const os = osName(props.platform);
  const { mic, phones } = devicesInUse(devices, engine);
  const { virtual } = props;
  const [testOpen, setTestOpen] = useState(false);
  const [testing, setTesting] = useState(false);
  const shown = usePageShown();
  const { onRefresh } = props;
  const refreshVirtual = virtual.refresh;
  const after = useCallback(() => (onRefresh(), refreshVirtual()), [onRefresh, refreshVirtual]);
  // A test left open in a window that hides is closed, so its session lets go of the microphone.
  useEffect(() => {
    if (!shown) setTestOpen(false);
  }, [shown]);
  const echoOn = shownValue(settings, "echoCancel");
  const speakerEcho = engine.status === "running" && engine.speakerEcho && echoOn;
  return (
    <div id="vq-mic">
      <Section title={t("audio.group")} density={compact ? "compact" : "normal"}>
        <div className="flex items-center gap-3 px-4 pt-3 text-caption text-muted">
          <span className="flex-1">{t("audio.system.follow", { os })}</span>
          <Button size="sm" variant="ghost" onClick={() => quiet(nativeCommands.openSoundSettings())}>
            {t("audio.system.open", { os })}
          </Button>
        </div>
        <Row label={t("audio.mic")} detail={t("audio.system.named", { os, name: mic || t("audio.none") })} stacked>
          <div className="flex items-center gap-3">
            <div className="min-w-0 flex-1">
              <MicMeter engine={engine} testing={testing} />
            </div>
            <Button data-testid="mic-test-open" size="sm" variant="secondary" onClick={() => setTestOpen((o) => !o)}>
              {t("mic.test.open")}
            </Button>
          </div>
        </Row>
        {testOpen && (
          <Row
            label={t("mic.test.title")}
            detail={t("mic.test.detail", { noise: NOISE_SECONDS, speech: SPEECH_SECONDS })}
            stacked
          >
            <MicTest device={mic} engineStatus={engine.status} os={os} onActive={setTesting} />
          </Row>
        )}
        <Row label={t("audio.phones")} detail={t("audio.phones.detail")} value={phones || t("audio.none")} />
        <VirtualMicRow status={virtual.status} devices={devices} platform={props.platform} after={after} />
        <CallCaptureRow {...props} ownDriver={driverMode(virtual.status).kind === "installed"} />
        <SwitchRow
          label="audio.denoise"
          detail={t("audio.denoise.detail")}
          compact={compact}
          checked={shownValue(settings, "noiseSuppression")}
          onChange={(noiseSuppression) => update({ noiseSuppression })}
        />
        <SwitchRow
          label="audio.echo"
          detail={speakerEcho ? t("audio.echo.speaker") : t("audio.echo.detail")}
          compact={compact}
          checked={echoOn}
          onChange={(echoCancel) => update({ echoCancel })}
        />
        <SwitchRow
          label="audio.agc"
          detail={t("audio.agc.detail")}
          compact={compact}
          checked={shownValue(settings, "micAgc")}
          onChange={(micAgc) => update({ micAgc })}
        />
      </Section>
    </div>
  );
}

export function AdvancedSection({
  settings,
  update,
  engine,
  compact,
  virtual,
}: Pick<Props, "settings" | "update" | "compact" | "virtual"> & { engine: Pick<AudioEngine, "wiring"> }) {
  const [open, setOpen] = useState(false);
  const [diagnostics, setDiagnostics] = useState(false);
  const mode = driverMode(virtual.status);
  const wiring = Array.isArray(engine.wiring) ? engine.wiring : [];
  return (
    <section className="space-y-2">
      <button
        type="button"
        data-testid="advanced-open"
        aria-expanded={open}
        className="px-1 text-start text-caption text-muted"
        onClick={() => setOpen((o) => !o)}
      >
        {t("settings.advanced")} · {t("settings.advanced.detail")}
      </button>
      {open && (
        <Section density={compact ? "compact" : "normal"}>
          <SwitchRow
            label="audio.raw"
            detail={t("audio.raw.detail")}
            compact={compact}
            checked={shownValue(settings, "micRaw")}
            onChange={(micRaw) => update({ micRaw })}
          />
          <SwitchRow
            label="audio.micGate"
            detail={t("audio.micGate.detail")}
            compact={compact}
            checked={shownValue(settings, "micGate")}
            onChange={(micGate) => update({ micGate })}
          />
          <Row label={t("settings.diagnostics")} onClick={() => setDiagnostics((d) => !d)} />
          {diagnostics && (
            <pre
              data-testid="diagnostics"
              className="mx-4 mb-3 whitespace-pre-wrap rounded-md bg-surface-2 p-3 font-mono text-caption"
            >
              {[
                t("audio.wiring"),
                ...(wiring.length ? wiring.map((w) => wiringText(w)) : [t("settings.diagnostics.off")]),
                ...(mode.kind === "installed" ? [`Tolvera Audio ${mode.version}`] : []),
              ].join("\n")}
            </pre>
          )}
        </Section>
      )}
    </section>
  );
}
