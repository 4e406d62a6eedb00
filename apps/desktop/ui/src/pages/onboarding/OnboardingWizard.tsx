import { useEffect, useRef, useState } from "react";
import { languageName, osName, translateFor, type SystemLocale } from "../../i18n";
import { Button } from "../../kit";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import type { PageSettings, SettingsChange } from "../../settings/types";
import type { ReadingTexts } from "./calibration";
import { CallStep } from "./CallStep";
import type { T } from "./common";
import { LanguagesStep } from "./LanguagesStep";
import { SoundStep } from "./SoundStep";
import { TestStep } from "./TestStep";
import { useDeviceReport, useVirtualMic, type VirtualMic } from "./useDevices";
import type { VoiceBackend } from "./voiceBackend";
import { VoiceStep, type VoicePanel } from "./VoiceStep";
import { devicesInUse, footerAt, languageLabel, startingPair, WIZARD_STEPS, type LangPair } from "./wizard";

export type WizardAccount = {
  email: string | null;
  name: string | null;
  busy: boolean;
  signOut: () => Promise<void>;
  webUrl: string;
  // Whether the account never had minutes; none without a backend.
  neverHadMinutes?: () => Promise<boolean>;
  // Opens the page where the user accepts the current terms.
  openLegal: () => void;
  voice: VoiceBackend | null;
};

export type OnboardingProps = {
  account: WizardAccount;
  settings: PageSettings;
  update: (change: SettingsChange) => void;
  system: SystemLocale;
  startIndex: number;
  onEnd: (how: "finished" | "skipped", pair: LangPair) => void;
  readingTexts?: ReadingTexts;
  voicePanel?: VoicePanel;
};

type Step = (typeof WIZARD_STEPS)[number];
const TITLES: Record<Step, string> = {
  languages: "onb.lang.title",
  sound: "onb.sound.title",
  voice: "onb.voice.title",
  test: "onb.test.title",
  call: "onb.call.title",
};
const LEDES: Partial<Record<Step, string>> = {
  languages: "onb.lang.lede",
  sound: "onb.sound.lede",
  voice: "onb.voice.lede",
};

export function OnboardingWizard(props: OnboardingProps) {
  const { account, settings, system, startIndex, onEnd } = props;
  const t: T = (key, params) => translateFor(system.locale, key, params);
  const [index, setIndex] = useState(startIndex);
  const [skipping, setSkipping] = useState(false);
  const [blocked, setBlocked] = useState(false);
  const [calibrating, setCalibrating] = useState(false);
  const [report, readDevices] = useDeviceReport();
  const vmic = useVirtualMic(system.platform, readDevices);
  const pair = startingPair(settings.myLang, settings.targetLang, system.lang);
  const total = WIZARD_STEPS.length;
  const step = WIZARD_STEPS[index] ?? WIZARD_STEPS[0];
  const footer = footerAt(index, total);
  const os = osName(system.platform);
  // Leaving a step lifts what held it.
  const go = (to: number) => {
    setBlocked(false);
    setIndex(Math.max(0, Math.min(total - 1, to)));
  };
  const title = calibrating ? "calib.title" : TITLES[step];
  const lede = calibrating ? undefined : LEDES[step];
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
        <h1 className="font-head text-h1 text-ink">{t(title)}</h1>
        {lede && <p className="text-body text-muted">{t(lede, { os })}</p>}
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto">
        <StepBody
          {...props}
          step={step}
          pair={pair}
          t={t}
          os={os}
          mic={devicesInUse(report).mic}
          phones={devicesInUse(report).phones}
          vmic={vmic}
          onBlocked={setBlocked}
          onCalibrating={setCalibrating}
          go={(d) => go(index + d)}
        />
      </div>
      {step !== "test" && !calibrating && (
        <footer className="flex justify-end gap-2">
          {footer.back && (
            <Button variant="secondary" data-testid="onb-back" onClick={() => go(index - 1)}>
              {t("onb.back")}
            </Button>
          )}
          {footer.forward === "next" ? (
            <Button data-testid="onb-next" disabled={blocked} onClick={() => go(index + 1)}>
              {t("onb.next")}
            </Button>
          ) : (
            <Button data-testid="onb-finish" onClick={() => onEnd("finished", pair)}>
              {t("onb.call.open")}
            </Button>
          )}
        </footer>
      )}
      {account.email && <SignedInLine account={account} t={t} />}
      {skipping && <SkipDialog t={t} onContinue={() => setSkipping(false)} onSkip={() => onEnd("skipped", pair)} />}
    </div>
  );
}

type BodyProps = OnboardingProps & {
  step: Step;
  pair: LangPair;
  t: T;
  os: string;
  mic: string;
  phones: string;
  vmic: VirtualMic;
  onBlocked: (blocked: boolean) => void;
  onCalibrating: (on: boolean) => void;
  go: (delta: number) => void;
};

function StepBody(p: BodyProps) {
  const label = (code: string) => languageLabel(languageName(code), p.system.locale);
  const neverHadMinutes = useNeverHadMinutes(p.step === "test" ? p.account.neverHadMinutes : undefined);
  switch (p.step) {
    case "languages":
      return <LanguagesStep pair={p.pair} settings={p.settings} update={p.update} system={p.system} t={p.t} />;
    case "sound":
      return <SoundStep mic={p.mic} phones={p.phones} vmic={p.vmic} os={p.os} t={p.t} onBlocked={p.onBlocked} />;
    case "voice":
      return (
        <VoiceStep
          lang={p.pair.mine}
          locale={p.system.locale}
          t={p.t}
          backend={p.account.voice}
          texts={p.readingTexts ?? {}}
          panel={p.voicePanel}
          onCalibrating={p.onCalibrating}
        />
      );
    case "test":
      return (
        <TestStep
          mine={p.pair.mine}
          target={p.pair.target}
          phones={p.phones}
          foot={p.t("onb.test.foot")}
          neverHadMinutes={neverHadMinutes}
          label={label}
          os={p.os}
          t={p.t}
          onBack={() => p.go(-1)}
          onNext={() => p.go(1)}
          onPlans={() => openUrl(`${p.account.webUrl.replace(/\/+$/, "")}/plans`)}
          onLegal={p.account.openLegal}
          onReinstall={p.vmic.install}
        />
      );
    case "call":
      return (
        <CallStep
          vmic={p.vmic}
          phones={p.phones}
          mine={p.pair.mine}
          target={p.pair.target}
          user={{ name: p.account.name, email: p.account.email }}
          t={p.t}
        />
      );
  }
}

const openUrl = (url: string) => {
  if (inDesktopShell) void nativeCommands.openUrl(url).catch(() => undefined);
};

// Asked once each time the test step is reached.
function useNeverHadMinutes(ask: (() => Promise<boolean>) | undefined): boolean {
  const [never, setNever] = useState(false);
  const asker = useRef(ask);
  asker.current = ask;
  const asking = ask !== undefined;
  useEffect(() => {
    if (!asking || !asker.current) return;
    let live = true;
    asker.current().then(
      (v) => live && setNever(v),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [asking]);
  return never;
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
