// `useSala`: the room session as views read it, one store per page view.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { logEvent } from "../api/logs";
import type { AppSession } from "../auth/app";
import type { SessionUser } from "../auth/types";
import { translate } from "../i18n/translate";
import { inDesktopShell, nativeCommands, nativeEvents } from "../runtime/bridge";
import type { EngineShell } from "../state/types";
import { forwardEntries, type RoomsWindowHost } from "./handoff";
import { openMeetingWindow, type MeetingHost } from "./meeting";
import type { SalaEntry, SalaLink } from "./model";
import { previewOf } from "./preview";
import { salaOf, SalaStore, type SalaJoinRequest, type SalaModelState, type SalaPort } from "./session";

export function bridgeSalaPort(): SalaPort {
  return {
    inShell: inDesktopShell,
    newSalaId: () => nativeCommands.newSalaId(),
    takeSalaLinks: () => nativeCommands.takeSalaLinks(),
    setSalaHears: (code) => nativeCommands.setSalaHears(code),
    setSalaCallVoice: (mode) => nativeCommands.setSalaCallVoice(mode),
    onEvent: (cb) => nativeEvents.onEvent(cb),
    onSalaLink: (cb) => nativeEvents.onSalaLink(cb),
    now: () => Date.now(),
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    clearInterval: (h) => window.clearInterval(h as number),
    log: (level, event, message, context) => logEvent(level, event, message, context),
  };
}

export function bridgeMeetingHost(): MeetingHost {
  return {
    inShell: inDesktopShell,
    openMeeting: (room, url) => nativeCommands.openMeeting(room, url),
    showLogin: () => nativeCommands.showLogin(),
    toast: (text) => nativeCommands.toast(text),
    openTab: (url) => void window.open(url, "_blank", "noopener"),
    log: (level, event, message, context) => logEvent(level, event, message, context),
    translate: (key) => translate(key),
  };
}

export function bridgeRoomsWindowHost(): RoomsWindowHost {
  return {
    openRoomsWindow: (entry) => (inDesktopShell ? nativeCommands.openWindow("sala", entry) : Promise.resolve(null)),
    storage: typeof localStorage === "undefined" ? null : localStorage,
    now: () => Date.now(),
    log: (level, event, message, context) => logEvent(level, event, message, context),
  };
}

// What of the application context the room session needs.
export type SalaApp = { mode: "supabase" | "mock"; user: SessionUser | null; session: AppSession };

export function openMeetingFor(app: SalaApp, room: string): Promise<boolean> {
  const ctx = { user: app.user, web: app.session.web(), renewSession: app.session.renewSession };
  return openMeetingWindow(ctx, room, bridgeMeetingHost());
}

export type SalaConn = "connecting" | "ready" | "reconnecting" | "closed" | "error";
const CONNS: SalaConn[] = ["connecting", "ready", "reconnecting", "closed", "error"];

export type SalaSession = Omit<SalaModelState, "callVoice"> & {
  active: boolean;
  state: Record<string, unknown> | null;
  join: Record<string, unknown> | null;
  conn: SalaConn | null;
  voiceForOthers: boolean;
  voiceOriginal: boolean;
  confirmSwitch(): Promise<void>;
  cancelSwitch(): void;
  openEntry(params?: Partial<SalaEntry>): void;
  closeEntry(): void;
  create(request: SalaJoinRequest): Promise<void>;
  enter(request: SalaJoinRequest): Promise<void>;
  setHears(code: string): Promise<void>;
  leave(): Promise<void>;
  admit(userId: string): Promise<void>;
  deny(userId: string): Promise<void>;
  dismissPaused(): void;
  setInviteOpen(open: boolean): void;
};

function pagePreview(): string {
  if (inDesktopShell || typeof location === "undefined") return "";
  return new URLSearchParams(location.search).get("sala") ?? "";
}

// `entriesTo`: a page that shows no entry card of its own hands every entry to the rooms window.
export function useSala(
  engine: EngineShell,
  app: SalaApp,
  displayName: string,
  options: { drainLinks?: boolean; entriesTo?: RoomsWindowHost } = {},
): SalaSession {
  const preview = useMemo(() => previewOf(pagePreview()), []);
  const store = useMemo(() => {
    const s = new SalaStore(bridgeSalaPort(), { drainLinks: options.drainLinks !== false, preview: preview !== null });
    if (preview) s.seed(preview.model);
    return s;
  }, [options.drainLinks, preview]);
  const { entriesTo } = options;
  useEffect(() => {
    const unforward = entriesTo ? forwardEntries(store, entriesTo) : () => undefined;
    store.start();
    return () => {
      unforward();
      store.stop();
    };
  }, [store, entriesTo]);
  const engineNow = preview
    ? { ...engine, state: { ...engine.state, ...preview.status }, sessions: preview.sessions ?? engine.sessions }
    : engine;
  useEffect(() => {
    store.update({
      engine: engineNow,
      mode: app.mode,
      signedIn: app.user !== null,
      web: app.session.web(),
      displayName,
      openMeeting: (room) => openMeetingFor(app, room),
    });
  });
  const model = useSyncExternalStore(store.subscribe, store.get);
  return sessionView(model, store, engineNow);
}

export function sessionView(
  model: SalaModelState,
  store: SalaStore,
  engine: Pick<EngineShell, "state" | "sessions" | "salaJoin">,
): SalaSession {
  const sala = salaOf(engine.state);
  const conn = engine.sessions.room?.state;
  const { callVoice, ...rest } = model;
  return {
    ...rest,
    active: sala !== null,
    state: sala,
    join: engine.salaJoin,
    conn: CONNS.includes(conn as SalaConn) ? (conn as SalaConn) : null,
    voiceForOthers: callVoice !== null && callVoice.mode === "translated" && callVoice.reason === "unowned",
    voiceOriginal: sala?.callVoiceAuto === true && sala.callVoice === "original",
    confirmSwitch: store.confirmSwitch,
    cancelSwitch: store.cancelSwitch,
    openEntry: store.openEntry,
    closeEntry: store.closeEntry,
    create: store.create,
    enter: store.enter,
    setHears: store.setHears,
    leave: store.leave,
    admit: store.admit,
    deny: store.deny,
    dismissPaused: store.dismissPaused,
    setInviteOpen: store.setInviteOpen,
  };
}

export type { SalaLink };
