// Step 1: the user's language and the other person's.
import { useState } from "react";
import { isRightToLeft, languageName, uiLocales, type SystemLocale } from "../../i18n";
import { Button, LangField, LangSheet, QualityBadge } from "../../kit";
import type { PageSettings, SettingsChange } from "../../settings/types";
import { bold, type T } from "./common";
import { languageLabel, pickMine, pickTarget, swapPair, type LangPair } from "./wizard";

type StepProps = {
  pair: LangPair;
  settings: PageSettings;
  update: (change: SettingsChange) => void;
  system: SystemLocale;
  t: T;
};

export function LanguagesStep({ pair, settings, update, system, t }: StepProps) {
  const [picking, setPicking] = useState<"mine" | "target" | null>(null);
  if (picking) {
    const title = t(picking === "mine" ? "onb.lang.mine" : "onb.lang.target");
    return (
      <LangSheet
        back={t("onb.back")}
        title={title}
        onBack={() => setPicking(null)}
        value={picking === "mine" ? pair.mine : pair.target}
        exclude={picking === "target" ? pair.mine : undefined}
        onPick={(code) => {
          update(picking === "mine" ? pickMine(pair, code) : pickTarget(code));
          setPicking(null);
        }}
      />
    );
  }
  const label = (code: string) => languageLabel(languageName(code), system.locale);
  return (
    <div className="space-y-4">
      <LangRow label={t("onb.lang.mine")} code={pair.mine} onOpen={() => setPicking("mine")} testId="onb-mine" />
      <div className="flex justify-center">
        <Button
          size="sm"
          variant="ghost"
          data-testid="onb-swap"
          icon={<SwapMark />}
          onClick={() => update(swapPair(pair))}
        >
          {t("onb.lang.swap")}
        </Button>
      </div>
      <LangRow
        label={t("onb.lang.target")}
        code={pair.target}
        onOpen={() => setPicking("target")}
        testId="onb-target"
      />
      <div className="space-y-1 rounded-lg bg-surface-2 p-3 text-body text-ink-2">
        <p>{bold(t("onb.lang.says.call", { lang: "\u0001" }), label(pair.target))}</p>
        <p>{bold(t("onb.lang.says.you", { lang: "\u0001" }), label(pair.mine))}</p>
      </div>
      <UiLanguageLine settings={settings} update={update} system={system} t={t} />
    </div>
  );
}

function SwapMark() {
  return (
    <svg
      width="14"
      height="14"
      viewBox="0 0 24 24"
      aria-hidden
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
    >
      <path d="M7 4v16M3 8l4-4 4 4M17 20V4M13 16l4 4 4-4" />
    </svg>
  );
}

function LangRow({ label, code, onOpen, testId }: { label: string; code: string; onOpen: () => void; testId: string }) {
  return (
    <div className="space-y-1" data-testid={testId} data-code={code}>
      <span className="block text-caption text-muted">{label}</span>
      <div className="flex items-center gap-2">
        <div className="flex-1">
          <LangField value={code} label={label} onOpen={onOpen} />
        </div>
        <QualityBadge code={code} />
      </div>
    </div>
  );
}

function UiLanguageLine({ settings, update, system, t }: Omit<StepProps, "pair">) {
  const ownName = (code: string) => uiLocales.find((l) => l.code === code)?.name ?? code;
  return (
    <label className="flex items-center gap-2 text-caption text-muted">
      <span>{t("onb.lang.ui", { name: ownName(system.locale) })}</span>
      <select
        data-testid="onb-ui-locale"
        aria-label={t("onb.lang.ui.change")}
        className="rounded-sm border border-line bg-surface-2 px-2 py-0.5 text-caption text-ink"
        value={system.manual ? String(settings.uiLocale) : ""}
        onChange={(e) => update({ uiLocale: e.target.value })}
      >
        <option value="">{t("uiLang.system.option", { name: ownName(system.systemLocale) })}</option>
        {uiLocales.map((l) => (
          <option key={l.code} value={l.code} dir={isRightToLeft(l.code) ? "rtl" : "ltr"}>
            {l.name}
          </option>
        ))}
      </select>
    </label>
  );
}
