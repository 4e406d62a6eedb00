// The ordered settings sections, shown in the settings window and in the island's panel.
import type { ReactNode } from "react";
import type { OrgBrand } from "../../kit";
import { osName, uiLocales, isUiLocale } from "../../i18n/locales";
import { translate as t } from "../../i18n/translate";
import type { SystemLocale } from "../../i18n/useSystemLocale";
import { Button, Notice, Row, Section, Segmented, Select, Switch } from "../../kit";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import { pageStorage } from "../../settings/cache";
import type { PageSettings, SettingsChange } from "../../settings/types";
import { useEngineFull } from "../../state/useEngine";
import type { EngineShell, EngineSource } from "../../state/types";
import { AboutSection } from "./AboutSection";
import { AccountSection, type AccountApp } from "./AccountSection";
import { ActivationSection } from "./ActivationSection";
import { AdvancedSection, AudioSection } from "./AudioSection";
import { useVirtualAudio } from "./audioHooks";
import { ISLAND_POP_KEY, REMINDER_CHOICES, tourRequest, warningText } from "./body";
import { ServerSection, StatusPanels } from "./DemoPanels";
import { CameraSection, IslandSection } from "./IslandCameraSections";
import { useDeviceReport, useFreshWarnings, useUpdater, type MinutesHook } from "./hooks";
import { shownValue } from "./values";
import { CheckIcon } from "../../kit/icons";

export type SettingsBodyProps = {
  settings: PageSettings;
  update: (change: SettingsChange) => void;
  loaded: boolean;
  warnings: string[];
  // Without its captions: only the demo panels follow them, themselves.
  engine: EngineShell & { source: EngineSource };
  app: AccountApp;
  minutes: MinutesHook;
  brand: OrgBrand | null;
  system: SystemLocale;
  version: string;
  compact?: boolean;
  onTour?: () => void;
};

type Props = { settings: PageSettings; update: (change: SettingsChange) => void; compact: boolean };

const selectWidth = (compact: boolean) => (compact ? "max-w-[200px]" : "max-w-[320px]");
const localeName = (code: string) => uiLocales.find((l) => l.code === code)?.name ?? code;

export function UiLanguageRow({ settings, update, compact, system }: Props & { system: SystemLocale }) {
  const chosen = shownValue(settings, "uiLocale");
  const manual = isUiLocale(chosen);
  const systemName = localeName(system.systemLocale);
  const detail: ReactNode = manual ? (
    <>
      {t("uiLang.manual", { name: systemName })} ·{" "}
      <button
        type="button"
        data-testid="ui-lang-system"
        className="text-accent underline"
        onClick={() => update({ uiLocale: "" })}
      >
        {t("uiLang.system")}
      </button>
    </>
  ) : (
    <span data-testid="ui-lang-detected" className="inline-flex items-center gap-1">
      <CheckIcon size={12} />
      {t("uiLang.detected", { name: localeName(system.locale), os: osName(system.platform) })}
    </span>
  );
  // The compact panel's narrow select would cut the system language's name; the line below
  // names it there.
  const systemOption = compact ? t("uiLang.system") : t("uiLang.system.option", { name: systemName });
  return (
    <Row label={t("uiLang.title")} detail={detail}>
      <Select
        data-testid="ui-lang"
        className={selectWidth(compact)}
        value={manual ? chosen : ""}
        title={manual ? localeName(chosen) : t("uiLang.system.option", { name: systemName })}
        onChange={(e) => update({ uiLocale: e.target.value })}
      >
        <option value="">{systemOption}</option>
        {uiLocales.map((l) => (
          <option key={l.code} value={l.code}>
            {l.name}
          </option>
        ))}
      </Select>
    </Row>
  );
}

function LinkSection({ settings, update, compact }: Props) {
  return (
    <Section title={t("link.title")} density={compact ? "compact" : "normal"}>
      <Row label={t("link.visibility.row")} detail={t("link.visibility.detail")}>
        <Segmented
          size={compact ? "sm" : "md"}
          label={t("link.visibility.row")}
          value={shownValue(settings, "roomVisibility")}
          onChange={(roomVisibility) => update({ roomVisibility })}
          options={[
            { value: "private", label: t("link.private") },
            { value: "public", label: t("link.public") },
          ]}
        />
      </Row>
    </Section>
  );
}

function openTour(onTour?: () => void) {
  if (onTour) return onTour();
  try {
    pageStorage()?.setItem(ISLAND_POP_KEY, tourRequest(Date.now()));
  } catch {
    // the island still opens; only the tour is missed
  }
  if (inDesktopShell) void nativeCommands.showIsland().catch(() => undefined);
}

function GeneralSection({
  settings,
  update,
  compact,
  system,
  minutes,
  onTour,
}: Props & { system: SystemLocale; minutes: MinutesHook; onTour?: () => void }) {
  const skipped = shownValue(settings, "onboardingSkipped");
  const size = compact ? "sm" : "md";
  return (
    <Section title={t("nav.general")} note={t("general.closeHint")} density={compact ? "compact" : "normal"}>
      <UiLanguageRow settings={settings} update={update} compact={compact} system={system} />
      <Row label={t("general.autostart")} detail={t("general.autostart.detail")}>
        <Switch
          size={size}
          label={t("general.autostart")}
          checked={shownValue(settings, "autostart")}
          onChange={(autostart) => update({ autostart })}
        />
      </Row>
      <Row label={t("agenda.reminder.setting")} detail={t("agenda.reminder.setting.detail")}>
        <Select
          data-testid="reminder"
          className={selectWidth(compact)}
          value={String(shownValue(settings, "meetingReminderMin"))}
          onChange={(e) => update({ meetingReminderMin: Number(e.target.value) })}
        >
          {REMINDER_CHOICES.map((n) => (
            <option key={n} value={n}>
              {n === 0 ? t("agenda.reminder.off") : t("agenda.reminder.n", { n })}
            </option>
          ))}
        </Select>
      </Row>
      <Row label={t("general.showBar")}>
        <Switch
          size={size}
          label={t("general.showBar")}
          checked={!shownValue(settings, "startMinimized")}
          onChange={(show) => update({ startMinimized: !show })}
        />
      </Row>
      <Row label={t("general.setup")} detail={t(skipped ? "general.setup.skipped" : "general.setup.detail")}>
        <Button
          data-testid="setup-redo"
          size="sm"
          variant="secondary"
          onClick={() => update({ onboardingDone: false })}
        >
          {t(skipped ? "general.setup.finish" : "general.setup.redo")}
        </Button>
      </Row>
      <Row label={t("general.tour")} detail={t("general.tour.detail")}>
        <Button data-testid="tour" size="sm" variant="secondary" onClick={() => openTour(onTour)}>
          {t("tour.open")}
        </Button>
      </Row>
      <Row label={t("general.web")} detail={t("general.web.detail")}>
        <Button data-testid="open-web" size="sm" variant="secondary" onClick={() => void minutes.openWeb("/")}>
          {t("general.web.btn")}
        </Button>
      </Row>
    </Section>
  );
}

// The run's log and figures change with every caption: only this part renders again for them.
function FollowedStatusPanels({
  engine,
  compact,
}: {
  engine: EngineShell & { source: EngineSource };
  compact: boolean;
}) {
  return <StatusPanels engine={useEngineFull(engine)} compact={compact} />;
}

export function SettingsBody(props: SettingsBodyProps) {
  const { settings, update, loaded, engine, app, minutes, compact = false } = props;
  const devices = useDeviceReport();
  const virtualAudio = useVirtualAudio();
  const warnings = useFreshWarnings(props.warnings, settings, devices.report);
  const translating = engine.state.status === "running";
  const updater = useUpdater({ translating });
  if (!loaded) return null;
  const common = { settings, update, compact };
  return (
    <div data-testid="settings-body" className={compact ? "space-y-3" : "space-y-[22px]"}>
      {!inDesktopShell && <Notice variant="info">{t("common.notInShell")}</Notice>}
      {warnings.length > 0 && (
        <ul data-testid="warnings" className="space-y-1 rounded-md bg-danger-soft px-3 py-2 text-body text-danger">
          {warnings.map((w) => (
            <li key={w}>{warningText(w)}</li>
          ))}
        </ul>
      )}
      <AccountSection app={app} minutes={minutes} brand={props.brand} compact={compact} />
      <ActivationSection {...common} />
      <LinkSection {...common} />
      <AudioSection
        {...common}
        devices={devices.report}
        engine={engine.state}
        onRefresh={devices.refresh}
        platform={props.system.platform}
        virtual={virtualAudio}
      />
      <IslandSection {...common} />
      <CameraSection {...common} />
      <GeneralSection {...common} system={props.system} minutes={minutes} onTour={props.onTour} />
      <AboutSection u={updater} version={props.version} translating={translating} compact={compact} />
      <AdvancedSection {...common} engine={engine.state} virtual={virtualAudio} />
      {app.mode === "mock" && app.ready && (
        <div data-testid="demo-panels" className={compact ? "space-y-3" : "space-y-[22px]"}>
          <ServerSection {...common} />
          <FollowedStatusPanels engine={engine} compact={compact} />
        </div>
      )}
    </div>
  );
}
