// The sign-in window's wiring: the account, the settings and the interface locale, the phase
// it tells native code, the tray's texts, and how the onboarding ends.
import { useCallback, useEffect, useRef, useState } from "react";
import { useApp } from "../../auth/useApp";
import { translateFor, trayTextsFor, useSystemLocale } from "../../i18n";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import { useSettings } from "../../settings/useSettings";
import { endPatch, firstStepIndex, type LangPair } from "../onboarding/wizard";
import { appPhase, forcedPhase, type AppPhase } from "./rules";

export type Translate = (key: string, params?: Record<string, unknown>) => string;

// Sent once the settings are read and again whenever the texts change: another locale, or
// the table of the chosen one arriving after the switch.
function useTrayTexts(loaded: boolean, locale: string) {
  const texts = JSON.stringify(trayTextsFor(locale));
  useEffect(() => {
    if (!inDesktopShell || !loaded) return;
    void nativeCommands.setTrayTexts(JSON.parse(texts)).catch(() => undefined);
  }, [loaded, texts]);
}

// The captions window is drawn natively: its texts in this locale, and the account whose
// lines carry its picture or initial.
function useCaptionTexts(loaded: boolean, locale: string, me: { name: string; email: string; picture: string }) {
  const texts = JSON.stringify({
    title: translateFor(locale, "captions.title"),
    empty: translateFor(locale, "captions.empty"),
    mtPending: translateFor(locale, "captions.mtPending"),
    close: translateFor(locale, "captions.close"),
    drag: translateFor(locale, "captions.drag"),
    resize: translateFor(locale, "captions.resize"),
    meName: me.name,
    meEmail: me.email,
    mePicture: me.picture,
  });
  useEffect(() => {
    if (!inDesktopShell || !loaded) return;
    void nativeCommands.setCaptionTexts(JSON.parse(texts)).catch(() => undefined);
  }, [loaded, texts]);
}

function useReportedPhase(shown: AppPhase) {
  const sent = useRef("");
  useEffect(() => {
    if (!inDesktopShell || shown === "loading" || sent.current === shown) return;
    sent.current = shown;
    void nativeCommands.setAppPhase(shown).catch(() => undefined);
  }, [shown]);
}

// Another account signed in while the island runs: hide, and start the screen afresh.
function useAccountSwitch(accessToken: string, phase: AppPhase): number {
  const [screen, setScreen] = useState(0);
  const token = useRef("");
  useEffect(() => {
    const before = token.current;
    token.current = accessToken;
    if (phase === "ready" && before && accessToken && before !== accessToken) {
      void nativeCommands.hideLogin().catch(() => undefined);
      setScreen((n) => n + 1);
    }
  }, [accessToken, phase]);
  return screen;
}

export function useLoginWindow() {
  const app = useApp({ authOwner: true });
  const settings = useSettings();
  const system = useSystemLocale(settings.settings.uiLocale);
  const { locale } = system;
  const t = useCallback<Translate>((key, params) => translateFor(locale, key, params), [locale]);

  const forced = forcedPhase(app.info.forcePhase ?? new URLSearchParams(location.search).get("phase"));
  const signedIn = app.user !== null && !app.mfaPending;
  const phase = appPhase(app.ready && settings.loaded, signedIn, settings.settings.onboardingDone);
  const shown = forced?.phase ?? phase;

  useReportedPhase(shown);
  useTrayTexts(settings.loaded, locale);
  useCaptionTexts(settings.loaded, locale, {
    name: app.user?.name ?? "",
    email: app.user?.email ?? "",
    picture: app.user?.avatarUrl ?? "",
  });
  const screen = useAccountSwitch(app.user?.accessToken ?? "", phase);

  const { update, saveNow } = settings;
  const tourState = settings.settings.tourState;
  const endOnboarding = useCallback(
    (how: "finished" | "skipped", pair: LangPair) => {
      update(endPatch(how, tourState, pair));
      saveNow();
    },
    [update, saveNow, tourState],
  );

  return {
    app,
    settings,
    system,
    t,
    shown,
    screen,
    endOnboarding,
    onboardingStart: firstStepIndex(forced?.phase === "onboarding" ? forced.step : 1),
  };
}
