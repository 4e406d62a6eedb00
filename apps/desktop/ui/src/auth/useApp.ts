// The application context as a React hook: one AppSession per page view.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { nativeCommands, nativeEvents, inDesktopShell } from "../runtime/bridge";
import { AppSession, type AppInfo } from "./app";
import { backendInstance } from "./instance";
import { VOICE_CHOICE_KEY } from "../api/voice";

function pageDeps() {
  return {
    native: inDesktopShell ? nativeCommands : undefined,
    events: inDesktopShell ? nativeEvents : undefined,
    backendFor: (info: AppInfo) =>
      backendInstance(info.supabaseUrl ?? "", info.supabaseAnonKey ?? "", inDesktopShell ? nativeCommands : undefined),
    storage: typeof localStorage === "undefined" ? undefined : localStorage,
    openInBrowser: (url: string) => void window.open(url, "_blank", "noopener"),
  };
}

export function useApp(options: { authOwner?: boolean } = {}) {
  const session = useMemo(() => new AppSession(pageDeps(), options.authOwner === true), [options.authOwner]);
  useEffect(() => {
    void session.start();
    const onStorage = (e: StorageEvent) => {
      if (e.key === VOICE_CHOICE_KEY) session.followVoiceChoice(e.newValue);
    };
    window.addEventListener("storage", onStorage);
    return () => {
      window.removeEventListener("storage", onStorage);
      session.close();
    };
  }, [session]);
  const state = useSyncExternalStore(session.subscribe, session.get);
  return { ...state, session, backend: state.ready ? state.backend : null, webUrl: state.info.webUrl ?? "" };
}
