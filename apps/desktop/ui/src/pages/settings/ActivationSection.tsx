// The push-to-talk settings and the field that records a key combination.
import { Fragment, useEffect, useRef, useState } from "react";
import { currentUiLocale } from "../../i18n/locales";
import { translate as t } from "../../i18n/translate";
import { Button, Kbd, Row, Section, Segmented, Slider } from "../../kit";
import type { PageSettings, SettingsChange } from "../../settings/types";
import {
  formatSeconds1,
  KeyRecorder,
  recordKeyDown,
  recordKeyUp,
  RELEASE_MAX_MS,
  RELEASE_STEP_MS,
  sortKeys,
} from "./ptt";
import { shownValue } from "./values";

export type Density = { compact: boolean };

export function ShortcutField({ keys, onChange }: { keys: string[]; onChange: (keys: string[]) => void }) {
  const [recording, setRecording] = useState(false);
  const [seen, setSeen] = useState<string[]>([]);
  const recorder = useRef(new KeyRecorder());
  const field = useRef<HTMLDivElement>(null);
  const change = useRef(onChange);
  change.current = onChange;

  useEffect(() => {
    if (!recording) return;
    const r = recorder.current;
    r.reset();
    setSeen([]);
    window.focus();
    field.current?.querySelector<HTMLButtonElement>("[data-testid=ptt-record]")?.focus();
    const end = () => setRecording(false);
    const down = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const step = recordKeyDown(r, e);
      if (step.kind === "cancel") end();
      else setSeen(r.current());
    };
    const up = (e: KeyboardEvent) => {
      e.preventDefault();
      const step = recordKeyUp(r, e);
      if (step.kind === "done") {
        change.current(step.keys);
        end();
      }
    };
    window.addEventListener("keydown", down, true);
    window.addEventListener("keyup", up, true);
    window.addEventListener("blur", end);
    return () => {
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("keyup", up, true);
      window.removeEventListener("blur", end);
    };
  }, [recording]);

  const shown = recording ? seen : sortKeys(keys, currentUiLocale());
  return (
    <div ref={field} className="flex flex-wrap items-center gap-2">
      <span data-testid="ptt-keys" className="flex items-center gap-1">
        {shown.length === 0 ? (
          <span className="text-caption text-muted">
            {t(recording ? "activation.shortcut.recording" : "activation.shortcut.none")}
          </span>
        ) : (
          shown.map((k, i) => (
            <Fragment key={k}>
              {i > 0 && <span className="text-subtle">+</span>}
              <Kbd>{k}</Kbd>
            </Fragment>
          ))
        )}
      </span>
      <Button
        data-testid="ptt-record"
        size="sm"
        variant="secondary"
        aria-pressed={recording}
        onClick={() => setRecording((r) => !r)}
      >
        {t(recording ? "activation.shortcut.recording" : "activation.shortcut.record")}
      </Button>
      {keys.length > 0 && !recording && (
        <Button data-testid="ptt-clear" size="sm" variant="ghost" onClick={() => onChange([])}>
          {t("activation.shortcut.clear")}
        </Button>
      )}
    </div>
  );
}

export function releaseLabel(ms: number): string {
  return ms === 0 ? t("activation.release.off") : formatSeconds1(ms, currentUiLocale());
}

export function ActivationSection({
  settings,
  update,
  compact,
}: { settings: PageSettings; update: (c: SettingsChange) => void } & Density) {
  const mode = shownValue(settings, "activation");
  const ptt = mode === "ptt";
  const release = shownValue(settings, "pttReleaseMs");
  return (
    <Section
      title={t("nav.activation")}
      note={ptt ? t("activation.platform") : undefined}
      density={compact ? "compact" : "normal"}
    >
      <Row label={t("activation.mode")}>
        <Segmented
          size={compact ? "sm" : "md"}
          label={t("activation.mode")}
          value={mode}
          onChange={(activation) => update({ activation })}
          options={[
            { value: "always", label: t("activation.always") },
            { value: "ptt", label: t("activation.ptt") },
          ]}
        />
      </Row>
      {ptt && (
        <>
          <Row label={t("activation.shortcut")} detail={t("activation.shortcut.hint")}>
            <ShortcutField keys={shownValue(settings, "pttKeys")} onChange={(pttKeys) => update({ pttKeys })} />
          </Row>
          <Row label={t("activation.behavior")}>
            <Segmented
              size={compact ? "sm" : "md"}
              label={t("activation.behavior")}
              value={shownValue(settings, "pttMode")}
              onChange={(pttMode) => update({ pttMode })}
              options={[
                { value: "hold", label: t("activation.hold") },
                { value: "toggle", label: t("activation.toggle") },
              ]}
            />
          </Row>
          <Row label={t("activation.release")} detail={t("activation.release.detail")}>
            <div className={compact ? "w-28" : "w-40"} data-testid="ptt-release">
              <Slider
                min={0}
                max={RELEASE_MAX_MS}
                step={RELEASE_STEP_MS}
                value={release}
                label={t("activation.release")}
                valueLabel={releaseLabel}
                onChange={(pttReleaseMs) => update({ pttReleaseMs })}
              />
            </div>
          </Row>
        </>
      )}
    </Section>
  );
}
