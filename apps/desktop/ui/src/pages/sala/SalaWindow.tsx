// The rooms window: one entry card, replaced by every "vq://panel-open", hidden when it ends.
import { useEffect, useMemo, useRef, useState } from "react";
import { publicName } from "../../auth/types";
import { useApp } from "../../auth/useApp";
import { translate } from "../../i18n/translate";
import { useSystemLocale } from "../../i18n/useSystemLocale";
import { applyBrand } from "../../kit/brand";
import { useOrgBrand } from "../../kit/useOrgBrand";
import { forgetHandedEntry, takeHandedEntry } from "../../rooms/handoff";
import { MeetEntry } from "../../rooms/MeetEntry";
import { entryFromParams } from "../../rooms/model";
import { openMeetingFor, useSala } from "../../rooms/useSala";
import { inDesktopShell, nativeCommands, nativeEvents } from "../../runtime/bridge";
import { currentWindow } from "../../runtime/window";
import { mineOf } from "../../settings/languagePair";
import { useSettings } from "../../settings/useSettings";
import { useEngineShell } from "../../state/useEngine";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

const pageStorage = () => (typeof localStorage === "undefined" ? null : localStorage);

type WebClient = ReturnType<ReturnType<typeof useApp>["session"]["web"]>;

// A code entered before the session is known waits for it: without the room's venue, a room
// that meets in a video call would be entered here.
function useRoomVenue(ready: boolean, web: WebClient) {
  const now = useRef({ ready, web });
  now.current = { ready, web };
  const waiting = useRef<(() => void)[]>([]);
  useEffect(() => {
    if (ready || web) for (const go of waiting.current.splice(0)) go();
  }, [ready, web]);
  return async (room: string) => {
    if (!now.current.ready && !now.current.web) await new Promise<void>((go) => waiting.current.push(go));
    return now.current.web ? now.current.web.roomVenue(room) : null;
  };
}

export function SalaWindow() {
  const { settings, loaded } = useSettings();
  const locale = useSystemLocale(settings.uiLocale);
  const engine = useEngineShell();
  const app = useApp();
  const web = useMemo(() => app.session.web(), [app.session, app.user?.accessToken, app.webUrl]); // eslint-disable-line react-hooks/exhaustive-deps
  const resolveVenue = useRoomVenue(app.ready, web);
  const brand = useOrgBrand({ ready: app.ready, userId: app.user?.id, backend: web, webBaseUrl: app.webUrl });
  // Keyed by the text: a locale's table may arrive after the locale was applied.
  const title = translate("sala.window");
  useEffect(() => {
    applyBrand(brand, title, inDesktopShell ? (text) => quiet(currentWindow.setTitle(text)) : undefined);
  }, [brand, title]);

  const mine = mineOf(settings.myLang, locale.lang);
  const signedOut = app.ready && app.mode === "supabase" && app.user === null;
  const displayName = publicName(app.profile, app.user);
  const sala = useSala(engine, app, displayName, { drainLinks: false });
  const [busy, setBusy] = useState(false);

  const opened = useRef(false);
  const { openEntry } = sala;
  // Whether a card is open, ahead of the render that shows it.
  const entryNow = useRef(sala.entry !== null);
  entryNow.current = sala.entry !== null;
  useEffect(() => {
    // An entry the island handed over before this page listened comes first.
    const handed = inDesktopShell ? takeHandedEntry(pageStorage(), Date.now()) : null;
    openEntry(handed ?? entryFromParams(Object.fromEntries(new URLSearchParams(location.search))));
    if (!inDesktopShell) return;
    const pending = nativeEvents.onPanelOpen((payload) => {
      forgetHandedEntry(pageStorage());
      entryNow.current = true;
      openEntry(entryFromParams(payload));
    });
    return () =>
      void pending.then(
        (u) => u(),
        () => undefined,
      );
  }, [openEntry]);
  // Shown again without parameters (no panel event then): a fresh entry, never a card-less window.
  // The focus may arrive after the panel event that came with the showing: a fresh card never
  // replaces the one just handed over.
  const entryOpen = sala.entry !== null;
  useEffect(() => {
    if (!inDesktopShell || entryOpen) return;
    const pending = currentWindow.onFocusChanged(
      (focused) => focused && !entryNow.current && openEntry(entryFromParams({})),
    );
    return () =>
      void pending.then(
        (u) => u(),
        () => undefined,
      );
  }, [entryOpen, openEntry]);
  useEffect(() => {
    if (sala.entry !== null) opened.current = true;
    else if (opened.current && inDesktopShell) quiet(currentWindow.hide());
  }, [sala.entry]);

  const openMeeting = async (room: () => Promise<string>) => {
    setBusy(true);
    try {
      if (await openMeetingFor(app, await room())) sala.closeEntry();
    } catch {
      // The card stays for another try; the opener has said why where it matters.
    } finally {
      setBusy(false);
    }
  };

  return (
    <main aria-busy={busy || undefined} className="mx-auto flex w-full max-w-[440px] flex-col p-5">
      {sala.entry && loaded ? (
        <MeetEntry
          sala={sala}
          mine={mine}
          signedOut={signedOut}
          onSignIn={() => quiet(nativeCommands.showLogin())}
          onCreateMeeting={(visibility) =>
            void openMeeting(async () => {
              if (!web) throw new Error("not signed in");
              return (await web.createMeeting({ visibility })).id;
            })
          }
          onOpenMeeting={(room) => void openMeeting(async () => room)}
          upcoming={[]}
          now={Date.now()}
          onAgenda={() => quiet(nativeCommands.openWindow("agenda"))}
          callOpen={false}
          resolveVenue={resolveVenue}
        />
      ) : (
        <p className="text-body text-muted">{translate("sala.busy")}</p>
      )}
    </main>
  );
}
