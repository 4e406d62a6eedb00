import { useEffect, useState, type ReactNode } from "react";
import { isRightToLeft, languageName, osName, translateFor, uiLocales, type SystemLocale } from "../../i18n";
import { Button, LangField, LangSheet, QualityBadge } from "../../kit";
import type { PageSettings, SettingsChange } from "../../settings/types";
import {
  footerAt,
  languageLabel,
  pickMine,
  pickTarget,
  startingPair,
  swapPair,
  WIZARD_STEPS,
  type LangPair,
} from "./wizard";

type T = (key: string, params?: Record<string, unknown>) => string;

export type WizardAccount = { email: string | null; busy: boolean; signOut: () => Promise<void> };

export type OnboardingProps = {
  account: WizardAccount;
  settings: PageSettings;
  update: (change: SettingsChange) => void;
  system: SystemLocale;
  startIndex: number;
  onEnd: (how: "finished" | "skipped", pair: LangPair) => void;
};

type Step = (typeof WIZARD_STEPS)[number];
const TITLES: Record<Step, string> = { languages: "onb.lang.title" };
const LEDES: Partial<Record<Step, string>> = { languages: "onb.lang.lede" };

export function OnboardingWizard({ account, settings, update, system, startIndex, onEnd }: OnboardingProps) {
  const t: T = (key, params) => translateFor(system.locale, key, params);
  const [index, setIndex] = useState(startIndex);
  const [skipping, setSkipping] = useState(false);
  const pair = startingPair(settings.myLang, settings.targetLang, system.lang);
  const total = WIZARD_STEPS.length;
  const step = WIZARD_STEPS[index] ?? WIZARD_STEPS[0];
  const footer = footerAt(index, total);
  return (
    <div className="flex h-full flex-col gap-4 px-8 pb-6" data-testid="onboarding" data-step={step}>
      <div className="flex items-center justify-between">
        <Dots index={index} total={total} label={t("onb.stepOf", { n: index + 1, total })} />
        <button
          type="button"
          data-testid="onb-skip"
          className="text-caption text-muted underline"
          onClick={() => setSkipping(true)}
        >
          {t("onb.skip")}
        </button>
      </div>
      <header className="space-y-1">
        <h1 className="font-head text-h1 text-ink">{t(TITLES[step])}</h1>
        {LEDES[step] && <p className="text-body text-muted">{t(LEDES[step]!, { os: osName(system.platform) })}</p>}
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto">
        {step === "languages" && (
          <LanguagesStep pair={pair} settings={settings} update={update} system={system} t={t} />
        )}
      </div>
      <footer className="flex justify-end gap-2">
        {footer.back && (
          <Button variant="secondary" onClick={() => setIndex((i) => i - 1)}>
            {t("onb.back")}
          </Button>
        )}
        {footer.forward === "next" ? (
          <Button data-testid="onb-next" onClick={() => setIndex((i) => i + 1)}>
            {t("onb.next")}
          </Button>
        ) : (
          <Button data-testid="onb-finish" onClick={() => onEnd("finished", pair)}>
            {t("onb.call.open")}
          </Button>
        )}
      </footer>
      {account.email && <SignedInLine account={account} t={t} />}
      {skipping && <SkipDialog t={t} onContinue={() => setSkipping(false)} onSkip={() => onEnd("skipped", pair)} />}
    </div>
  );
}

function Dots({ index, total, label }: { index: number; total: number; label: string }) {
  return (
    <div role="img" aria-label={label} className="flex items-center gap-1.5">
      {Array.from({ length: total }, (_, i) => (
        <span
          key={i}
          className={
            i === index
              ? "h-1.5 w-6 rounded-pill bg-accent"
              : i < index
                ? "h-1.5 w-1.5 rounded-pill bg-accent opacity-40"
                : "h-1.5 w-1.5 rounded-pill bg-line-strong"
          }
        />
      ))}
    </div>
  );
}

type StepProps = {
  pair: LangPair;
  settings: PageSettings;
  update: (change: SettingsChange) => void;
  system: SystemLocale;
  t: T;
};

function LanguagesStep({ pair, settings, update, system, t }: StepProps) {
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

// The text around a placeholder set to U+0001, with the value in bold where it stood.
function bold(text: string, value: string): ReactNode {
  const [before, after = ""] = text.split("\u0001");
  return (
    <>
      {before}
      <strong className="text-ink">{value}</strong>
      {after}
    </>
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

function SignedInLine({ account, t }: { account: WizardAccount; t: T }) {
  const [confirming, setConfirming] = useState(false);
  if (!confirming) {
    return (
      <p className="text-center text-caption text-subtle">
        {t("account.signedInAs", { email: account.email })}
        {" · "}
        <button type="button" className="underline" onClick={() => setConfirming(true)}>
          {t("account.signOut")}
        </button>
      </p>
    );
  }
  return (
    <div className="flex items-center justify-center gap-2 text-caption text-muted">
      <span>{t("account.signOut.confirm")}</span>
      <Button
        size="sm"
        variant="danger"
        disabled={account.busy}
        onClick={() => void account.signOut().catch(() => undefined)}
      >
        {t("account.signOut.btn")}
      </Button>
      <Button size="sm" variant="secondary" onClick={() => setConfirming(false)}>
        {t("account.signOut.cancel")}
      </Button>
    </div>
  );
}

function SkipDialog({ t, onContinue, onSkip }: { t: T; onContinue: () => void; onSkip: () => void }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onContinue();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onContinue]);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-scrim">
      <div
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="onb-skip-title"
        aria-describedby="onb-skip-detail"
        data-testid="onb-skip-dialog"
        className="w-[360px] max-w-full space-y-3 rounded-xl bg-surface p-5 text-ink shadow-float"
      >
        <h2 id="onb-skip-title" className="font-head text-h2">
          {t("onb.skip.title")}
        </h2>
        <p id="onb-skip-detail" className="text-body text-muted">
          {t("onb.skip.detail")}
        </p>
        <div className="flex justify-end gap-2">
          <Button variant="secondary" data-testid="onb-skip-confirm" onClick={onSkip}>
            {t("onb.skip")}
          </Button>
          <Button autoFocus onClick={onContinue}>
            {t("onb.skip.continue")}
          </Button>
        </div>
      </div>
    </div>
  );
}
