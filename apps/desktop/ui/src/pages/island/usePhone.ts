// The phone model as a React hook: one PhoneModel per signed-in user and web application, its
// ports bound to the page's engine, native commands, realtime channel and shared cache.
import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { logEvent } from "../../api/logs";
import { PhoneClient, type PhoneAccess } from "../../api/phone";
import type { useApp } from "../../auth/useApp";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import {
  pageStorage,
  swrKey,
  swrRead,
  swrPublish,
  swrScopeOf,
  swrSubscribe,
  swrTryLock,
  swrUnlock,
} from "../../settings/cache";
import type { EngineShell } from "../../state/types";
import { PhoneModel, type PhonePorts } from "./phoneModel";
import { createTonePlayer } from "./phoneTones";

type App = ReturnType<typeof useApp>;
type Watcher = {
  watchPhoneOffers?: (userId: string, cb: (row: Record<string, unknown>) => void) => () => void;
  watchPhoneCall?: (id: string, cb: (row: Record<string, unknown>) => void) => () => void;
};

function cachePort(userId: string): PhonePorts["cache"] {
  const key = () => {
    const scope = swrScopeOf(pageStorage(), userId);
    return scope ? swrKey(scope, "phone-access") : "";
  };
  return {
    read: () => (key() ? swrRead<PhoneAccess>(pageStorage(), key()) : undefined),
    tryLock: (now) => !key() || swrTryLock(pageStorage(), key(), now),
    unlock: () => key() && swrUnlock(pageStorage(), key()),
    publish: (access, now) => void (key() && swrPublish(key(), access, now)),
  };
}

export function usePhone(app: App, engine: EngineShell, langs: { mine: string; theirs: string; displayName: string }) {
  const hosted = app.mode === "supabase" && app.ready;
  const userId = hosted ? (app.user?.id ?? null) : null;
  const webUrl = app.webUrl;
  const latest = useRef({ app, engine, langs });
  latest.current = { app, engine, langs };

  const model = useMemo(() => {
    const backend = (latest.current.app.backend ?? null) as Watcher | null;
    const client =
      userId && webUrl ? new PhoneClient(webUrl, async () => latest.current.app.user?.accessToken ?? null) : null;
    const ports: PhonePorts = {
      client,
      userId,
      langs: () => latest.current.langs,
      engine: {
        startSala: (join) => latest.current.engine.startSala(join),
        leaveSala: () => latest.current.engine.leaveSala(),
        // The room asked for counts from the moment it is asked: the session reports its
        // room only once it runs, and a call cancelled before then must still leave it.
        room: () => {
          const e = latest.current.engine;
          if (typeof e.salaJoin?.room === "string") return e.salaJoin.room;
          return e.sessions.room ? String(e.state.room ?? "") : "";
        },
        micMuted: () => latest.current.engine.state.micMuted,
        running: () => latest.current.engine.state.status === "running",
      },
      native: inDesktopShell
        ? { setMicMuted: (m) => nativeCommands.setMicMuted(m), openUrl: (u) => nativeCommands.openUrl(u) }
        : null,
      realtime:
        backend?.watchPhoneOffers && backend.watchPhoneCall
          ? {
              watchOffers: (u, cb) => backend.watchPhoneOffers!(u, cb),
              watchCall: (id, cb) => backend.watchPhoneCall!(id, cb),
            }
          : null,
      cache: userId ? cachePort(userId) : null,
      storage: pageStorage(),
      webUrl,
      log: logEvent,
      tones: createTonePlayer(),
    };
    return new PhoneModel(ports);
  }, [userId, webUrl, app.backend]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    model.start();
    const stop = swrSubscribe(() => model.cacheChanged());
    return () => (stop(), model.dispose());
  }, [model]);
  const state = useSyncExternalStore(model.subscribe, () => model.state);
  const micMuted = engine.state.micMuted;
  const running = engine.state.status === "running";
  useEffect(() => model.syncMute(), [model, state.muted, state.call?.status, micMuted, running]);
  return { model, state };
}

export type PhoneHook = ReturnType<typeof usePhone>;
