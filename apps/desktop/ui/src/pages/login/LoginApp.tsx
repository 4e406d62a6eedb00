import type { ReactNode } from "react";
import { Button, CodeForm, IconButton, LogoMark, Spinner } from "../../kit";
import { CloseIcon } from "../../kit/icons";
import { nativeCommands } from "../../runtime/bridge";
import { currentWindow } from "../../runtime/window";
import { OnboardingWizard, type WizardAccount } from "../onboarding/OnboardingWizard";
import { voiceBackendOf } from "../onboarding/voiceBackend";
import { OnboardingVoiceStep } from "../../voice";
import { readingScripts } from "../../voice/scripts";
import { mfaErrorKey } from "./rules";
import { SignInScreen } from "./SignInScreen";
import { useLoginWindow, type Translate } from "./useLoginWindow";

const DOWNLOAD_URL = "https://tolvera.com/download";

export function LoginApp() {
  const { app, settings, system, t, shown, screen, endOnboarding, onboardingStart } = useLoginWindow();
  if (app.configMissing) {
    return (
      <Frame quit t={t}>
        <div className="flex flex-col items-center gap-3 px-8 pb-6 text-center" data-testid="unconfigured">
          <LogoMark size={40} />
          <h1 className="font-head text-h1">{t("config.missing.title")}</h1>
          <p className="text-body text-muted">{t("config.missing.detail")}</p>
          <Button onClick={() => void nativeCommands.openUrl(DOWNLOAD_URL).catch(() => undefined)}>
            {t("config.missing.download")}
          </Button>
        </div>
      </Frame>
    );
  }
  if (shown === "loading") {
    // The account and the settings are being read; quitting stays possible meanwhile.
    return (
      <Frame quit t={t}>
        <div className="flex h-full items-center justify-center" data-testid="loading">
          <Spinner size={24} />
        </div>
      </Frame>
    );
  }
  if (shown === "onboarding") {
    return (
      <Frame quit={false} bare t={t}>
        <OnboardingWizard
          account={wizardAccount(app)}
          settings={settings.settings}
          update={settings.update}
          system={system}
          startIndex={onboardingStart}
          onEnd={endOnboarding}
          voicePanel={(p) => <OnboardingVoiceStep account={app} {...p} />}
          readingTexts={readingScripts}
        />
      </Frame>
    );
  }
  const content =
    app.user && app.mfaPending ? (
      <SecondFactor
        email={app.user.email}
        webUrl={app.webUrl}
        t={t}
        verify={app.session.verifyMfa}
        signOut={app.session.signOut}
      />
    ) : (
      <SignInScreen
        key={screen}
        session={app.session}
        mode={app.mode}
        busy={app.busy}
        webUrl={app.webUrl}
        authError={app.authError}
        locale={system.locale}
        t={t}
      />
    );
  return (
    <Frame quit={shown === "login"} t={t}>
      {content}
    </Frame>
  );
}

// What the wizard needs of the account: who is signed in, its minutes, the terms page and the
// voice operations.
function wizardAccount(app: ReturnType<typeof useLoginWindow>["app"]): WizardAccount {
  const web = app.session.web();
  const openWeb = () => void nativeCommands.openWeb("legal/accept").catch(() => undefined);
  return {
    email: app.user?.email ?? null,
    name: app.user?.name ?? null,
    busy: app.busy,
    signOut: app.session.signOut,
    webUrl: app.webUrl,
    neverHadMinutes: web ? () => web.getMinutes().then((m) => m.neverHadMinutes) : undefined,
    openLegal: () =>
      web
        ? web.webHandoffUrl("/legal/accept").then((url) => void nativeCommands.openUrl(url).catch(openWeb), openWeb)
        : openWeb(),
    voice: voiceBackendOf(app.session),
  };
}

function Frame({ quit, bare, children, t }: { quit: boolean; bare?: boolean; children?: ReactNode; t: Translate }) {
  return (
    <div className="flex h-screen flex-col bg-bg text-ink">
      <div
        className="flex h-10 shrink-0 items-center justify-end gap-1 px-2"
        onMouseDown={(e) => e.target === e.currentTarget && void currentWindow.startDragging().catch(() => undefined)}
      >
        {quit && (
          <Button
            size="sm"
            variant="ghost"
            data-testid="quit"
            title={t("general.quit")}
            onClick={() => void nativeCommands.quit().catch(() => undefined)}
          >
            {t("general.quit.btn")}
          </Button>
        )}
        {!bare && (
          <IconButton
            size="sm"
            label={t("login.close")}
            onClick={() => void nativeCommands.hideLogin().catch(() => undefined)}
          >
            <CloseIcon />
          </IconButton>
        )}
      </div>
      <div className="min-h-0 flex-1 overflow-auto">{children}</div>
    </div>
  );
}

type SecondFactorProps = {
  email: string;
  webUrl: string;
  t: Translate;
  verify: (code: string) => Promise<void>;
  signOut: () => Promise<void>;
};

function SecondFactor({ email, webUrl, t, verify, signOut }: SecondFactorProps) {
  const onVerify = async (code: string) => {
    try {
      await verify(code);
      return null;
    } catch (e) {
      return t(mfaErrorKey(e instanceof Error ? e.message : String(e)));
    }
  };
  return (
    <div className="flex flex-col gap-3 px-8 pb-6" data-testid="mfa">
      <ShieldMark />
      <h1 className="font-head text-h1">{t("mfa.title")}</h1>
      <p className="text-body text-muted">{t("mfa.lead")}</p>
      <p className="text-body">{email}</p>
      <CodeForm
        length={6}
        onVerify={onVerify}
        copy={{ label: t("mfa.code"), hint: t("mfa.hint"), submit: t("mfa.submit"), verifying: t("mfa.verifying") }}
      />
      <Button
        size="sm"
        variant="ghost"
        onClick={() => void nativeCommands.openUrl(`${webUrl.replace(/\/+$/, "")}/mfa`).catch(() => undefined)}
      >
        {t("mfa.lost")}
      </Button>
      <Button size="sm" variant="ghost" onClick={() => void signOut().catch(() => undefined)}>
        {t("mfa.other")}
      </Button>
    </div>
  );
}

function ShieldMark() {
  return (
    <svg width="32" height="32" viewBox="0 0 24 24" aria-hidden className="text-accent">
      <path
        fill="currentColor"
        d="M12 2 4 5v6c0 5 3.4 9.7 8 11 4.6-1.3 8-6 8-11V5l-8-3Zm-1 14-4-4 1.4-1.4 2.6 2.6 5.6-5.6L18 9l-7 7Z"
      />
    </svg>
  );
}
