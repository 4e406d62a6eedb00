// The island's look and placement, and the virtual camera's options.
import { currentUiLocale } from "../../i18n/locales";
import { camText, translate as t } from "../../i18n/translate";
import { Button, Row, Section, Segmented, Select, Slider, Switch } from "../../kit";
import { cx } from "../../kit/cx";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import type { CameraDelay, PageSettings, SettingsChange } from "../../settings/types";
import { DELAY_MAX_MS, DELAY_STEP_MS, formatDelaySeconds, parseCameraDelay } from "./camera";
import { shownValue } from "./values";
import { useCameraSourceGuard, useVcamStatus } from "./vcam";

type Props = { settings: PageSettings; update: (change: SettingsChange) => void; compact: boolean };

export const SIZES = [
  { value: "0.9", label: "island.size.compact" },
  { value: "1", label: "island.size.normal" },
  { value: "1.15", label: "island.size.large" },
];
const ANCHORS = ["top-center", "top-right", "free"] as const;
const COLLAPSE = [
  { value: 5, label: "island.autoCollapse.5" },
  { value: 15, label: "island.autoCollapse.15" },
  { value: 0, label: "island.autoCollapse.never" },
];
export const ACCENTS = {
  green: "#76b900",
  blue: "#0a84ff",
  orange: "#ff9f0a",
  pink: "#ff375f",
  purple: "#bf5af2",
} as const;

// The stored scale is matched as text: one the three choices do not hold selects none.
export const barScaleChoice = (stored: unknown) => (typeof stored === "number" ? String(stored) : "");

function AccentSwatches({ value, onChange }: { value: string; onChange: (v: PageSettings["barAccent"]) => void }) {
  return (
    <div role="radiogroup" aria-label={t("island.accent")} className="flex gap-2">
      {(Object.keys(ACCENTS) as PageSettings["barAccent"][]).map((name) => {
        const chosen = name === value;
        return (
          <button
            key={name}
            type="button"
            role="radio"
            aria-checked={chosen}
            title={t(`island.accent.${name}`)}
            aria-label={t(`island.accent.${name}`)}
            onClick={() => onChange(name)}
            className={cx("h-6 w-6 rounded-pill", chosen && "ring-2 ring-ink ring-offset-2 ring-offset-surface")}
            style={{ background: ACCENTS[name] }}
          />
        );
      })}
    </div>
  );
}

export function IslandSection({ settings, update, compact }: Props) {
  const size = compact ? "sm" : "md";
  const width = compact ? "max-w-[200px]" : "max-w-[320px]";
  return (
    <Section title={t("nav.island")} density={compact ? "compact" : "normal"}>
      <Row label={t("island.size")}>
        <Segmented
          size={size}
          label={t("island.size")}
          value={barScaleChoice(settings.barScale)}
          onChange={(v) => update({ barScale: Number(v) })}
          options={SIZES.map((s) => ({ value: s.value, label: t(s.label) }))}
        />
      </Row>
      <Row label={t("island.anchor")} detail={t("island.anchor.detail")}>
        <Button
          data-testid="reset-bar"
          size="sm"
          variant="secondary"
          onClick={() => inDesktopShell && void nativeCommands.resetBarPosition().catch(() => undefined)}
        >
          {t("island.resetBar")}
        </Button>
        <Select
          data-testid="bar-anchor"
          className={width}
          value={shownValue(settings, "barAnchor")}
          onChange={(e) => update({ barAnchor: e.target.value as PageSettings["barAnchor"] })}
        >
          {ANCHORS.map((a) => (
            <option key={a} value={a}>
              {t(`island.anchor.${a}`)}
            </option>
          ))}
        </Select>
      </Row>
      <Row label={t("island.compact")}>
        <Segmented
          size={size}
          label={t("island.compact")}
          value={shownValue(settings, "barCompact")}
          onChange={(barCompact) => update({ barCompact })}
          options={[
            { value: "caption", label: t("island.compact.caption") },
            { value: "buttons", label: t("island.compact.buttons") },
          ]}
        />
      </Row>
      <Row label={t("island.autoCollapse")} detail={t("island.autoCollapse.detail")}>
        <Select
          data-testid="bar-collapse"
          className={width}
          value={String(shownValue(settings, "barAutoCollapseS"))}
          onChange={(e) => update({ barAutoCollapseS: Number(e.target.value) })}
        >
          {COLLAPSE.map((c) => (
            <option key={c.value} value={c.value}>
              {t(c.label)}
            </option>
          ))}
        </Select>
      </Row>
      <Row label={t("island.accent")}>
        <AccentSwatches value={shownValue(settings, "barAccent")} onChange={(barAccent) => update({ barAccent })} />
      </Row>
    </Section>
  );
}

function CameraDelayRows({ settings, update, compact }: Props) {
  const delay = parseCameraDelay(settings.cameraDelay);
  const write = (change: Partial<CameraDelay>) => update({ cameraDelay: { ...delay, ...change } });
  return (
    <>
      <Row label={t("camdelay.title")} detail={t("camdelay.detail")}>
        <Switch
          size={compact ? "sm" : "md"}
          label={t("camdelay.title")}
          checked={delay.enabled}
          onChange={(enabled) => write({ enabled })}
        />
      </Row>
      {delay.enabled && (
        <Row label={t("camdelay.how")}>
          <Segmented
            size={compact ? "sm" : "md"}
            label={t("camdelay.how")}
            value={delay.auto ? "auto" : "manual"}
            onChange={(v) => write({ auto: v === "auto" })}
            options={[
              { value: "auto", label: t("camdelay.auto") },
              { value: "manual", label: t("camdelay.manual") },
            ]}
          />
        </Row>
      )}
      {delay.enabled && !delay.auto && (
        <Row label={t("camdelay.manual")}>
          <div data-testid="camdelay-manual" className="flex items-center gap-3">
            <Slider
              label={t("camdelay.manual")}
              min={0}
              max={DELAY_MAX_MS}
              step={DELAY_STEP_MS}
              value={delay.manualMs}
              onChange={(manualMs) => write({ manualMs })}
            />
            <span data-testid="camdelay-value" className="whitespace-nowrap tabular-nums text-caption text-muted">
              {t("camdelay.value", { s: formatDelaySeconds(delay.manualMs, currentUiLocale()) })}
            </span>
          </div>
        </Row>
      )}
    </>
  );
}

// Shown only when the camera can be: the status must exist and say the system supports it.
export function CameraSection({ settings, update, compact }: Props) {
  const status = useVcamStatus();
  useCameraSourceGuard(status);
  if (!status?.supported) return null;
  return (
    <div id="vq-camera">
      <Section title={t("nav.camera")} density={compact ? "compact" : "normal"}>
        <Row label={camText("cam.ai.setting")} detail={camText("cam.ai.setting.detail")}>
          <Switch
            size={compact ? "sm" : "md"}
            label={camText("cam.ai.setting")}
            checked={settings.aiBadge !== false}
            onChange={(aiBadge) => update({ aiBadge })}
          />
        </Row>
        <CameraDelayRows settings={settings} update={update} compact={compact} />
      </Section>
    </div>
  );
}
