import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useApp } from "../../auth/useApp";
import { inDesktopShell, nativeCommands, nativeEvents } from "../../runtime/bridge";
import { currentWindow } from "../../runtime/window";
import { appPhase, forcedPhase, mfaErrorKey } from "./rules";
import { SignInScreen } from "./SignInScreen";
import { translateFor } from "./texts";

const DOWNLOAD_URL = "https://tolvera.com/download";
type LoginSettings = { ready: boolean; uiLocale: string; onboardingDone: boolean };

// The few settings this window reads; outside the shell a preview that has finished onboarding.
function useLoginSettings(): LoginSettings {
  const [settings, setSettings] = useState<LoginSettings>({
    ready: !inDesktopShell, uiLocale: "en-US", onboardingDone: true,
  });
  useEffect(() => {
    if (!inDesktopShell) return;
    const take = (value: unknown) => {
      const s = (value ?? {}) as { uiLocale?: unknown; onboardingDone?: unknown };
      setSettings({
        ready: true,
        uiLocale: typeof s.uiLocale === "string" && s.uiLocale ? s.uiLocale : "en-US",
        onboardingDone: s.onboardingDone !== false,
      });
    };
    nativeCommands.getSettings().then(take, () => take({}));
    const pending = nativeEvents.onSettings(take);
    return () => void pending.then((u) => u(), () => undefined);
  }, []);
  return settings;
}

function Frame({ quit, bare, children, t }: { quit: boolean; bare?: boolean; children?: ReactNode; t: (k: string) => string }) {
  return (
    <div className="flex h-screen flex-col">
      <div className="flex h-10 items-center justify-end gap-2 px-2" onMouseDown={() => void currentWindow.startDragging().catch(() => undefined)}>
        {quit && (
          <button type="button" title={t("general.quit")} onClick={() => void nativeCommands.quit().catch(() => undefined)}>
            {t("general.quit.btn")}
          </button>
        )}
        {!bare && (
          <button type="button" aria-label={t("login.close")} onClick={() => void nativeCommands.hideLogin().catch(() => undefined)}>
            ×
          </button>
        )}
      </div>
      <div className="flex-1 overflow-auto">{children}</div>
    </div>
  );
}

export function LoginApp() {
  const app = useApp({ authOwner: true });
  const settings = useLoginSettings();
  const t = useCallback(
    (key: string, params?: Record<string, unknown>) => translateFor(settings.uiLocale, key, params),
    [settings.uiLocale],
  );
  const query = new URLSearchParams(location.search);
  const forced = forcedPhase(app.info.forcePhase ?? query.get("phase"));
  const signedIn = app.user !== null && !app.mfaPending;
  const phase = appPhase(app.ready && settings.ready, signedIn, settings.onboardingDone);
  const shown = forced?.phase ?? phase;

  const sentPhase = useRef("");
  useEffect(() => {
    if (!inDesktopShell || shown === "loading" || sentPhase.current === shown) return;
    sentPhase.current = shown;
    void nativeCommands.setAppPhase(shown).catch(() => undefined);
  }, [shown]);

  // Another account signed in while the island runs: hide and start this screen afresh.
  const [screen, setScreen] = useState(0);
  const token = useRef("");
  useEffect(() => {
    const next = app.user?.accessToken ?? "";
    const before = token.current;
    token.current = next;
    if (phase === "ready" && before && next && before !== next) {
      void nativeCommands.hideLogin().catch(() => undefined);
      setScreen((n) => n + 1);
    }
  }, [app.user?.accessToken, phase]);

  if (app.configMissing) {
    return (
      <Frame quit t={t}>
        <div className="flex flex-col gap-3 p-6" data-testid="unconfigured">
          <h1 className="text-xl font-semibold">{t("config.missing.title")}</h1>
          <p className="text-sm">{t("config.missing.detail")}</p>
          <button type="button" onClick={() => void nativeCommands.openUrl(DOWNLOAD_URL).catch(() => undefined)}>
            {t("config.missing.download")}
          </button>
        </div>
      </Frame>
    );
  }
  if (shown === "loading") return <Frame quit t={t} />;
  // The onboarding wizard is a page of its own; this window only holds its frame.
  if (shown === "onboarding") return <Frame quit={false} bare t={t}><div data-testid="onboarding" /></Frame>;
  const content =
    app.user && app.mfaPending ? (
      <SecondFactor email={app.user.email} webUrl={app.webUrl} t={t} verify={app.session.verifyMfa} signOut={app.session.signOut} />
    ) : (
      <SignInScreen key={screen} session={app.session} mode={app.mode} busy={app.busy} webUrl={app.webUrl}
        authError={app.authError} locale={settings.uiLocale} t={t} />
    );
  return <Frame quit={shown === "login"} t={t}>{content}</Frame>;
}

type SecondFactorProps = {
  email: string;
  webUrl: string;
  t: (key: string) => string;
  verify: (code: string) => Promise<void>;
  signOut: () => Promise<void>;
};

function SecondFactor({ email, webUrl, t, verify, signOut }: SecondFactorProps) {
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      await verify(code);
    } catch (e) {
      setError(t(mfaErrorKey(e instanceof Error ? e.message : String(e))));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="flex flex-col gap-3 p-6" data-testid="mfa" onSubmit={(e) => (e.preventDefault(), void submit())}>
      <span aria-hidden>🛡</span>
      <h1 className="text-xl font-semibold">{t("mfa.title")}</h1>
      <p className="text-sm">{t("mfa.lead")}</p>
      <p className="text-sm">{email}</p>
      <label htmlFor="mfa-code" className="text-sm">{t("mfa.code")}</label>
      <input id="mfa-code" data-testid="mfa-code" inputMode="numeric" maxLength={6} placeholder={t("mfa.hint")}
        value={code} onChange={(e) => setCode(e.target.value.replace(/\D/g, "").slice(0, 6))} />
      <button type="submit" disabled={busy || code.length !== 6}>{busy ? t("mfa.verifying") : t("mfa.submit")}</button>
      {error && <p role="alert" data-testid="error">{error}</p>}
      <button type="button" onClick={() => void nativeCommands.openUrl(`${webUrl.replace(/\/+$/, "")}/mfa`).catch(() => undefined)}>
        {t("mfa.lost")}
      </button>
      <button type="button" onClick={() => void signOut().catch(() => undefined)}>{t("mfa.other")}</button>
    </form>
  );
}
