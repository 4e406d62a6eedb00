// The island's part in translated rooms: it drains the received room links (the rooms window
// never does) and hands every entry they open to the rooms window; while a room runs it shows
// the room pill, the in-room view and the cards for a knock, a pause, a switch and an invite.
// The tray's room items reach it as events and open the entry the same way.
import { useEffect, useMemo, useRef, type ReactNode } from "react";
import { publicName } from "../../auth/types";
import type { useApp } from "../../auth/useApp";
import { translate } from "../../i18n/translate";
import {
  InRoomView,
  InviteCard,
  isPhoneRoomId,
  KnockCard,
  PausedCard,
  roomInviteText,
  roomWebLink,
  SalaPill,
  SwitchCard,
  useSala,
  type SalaSession,
} from "../../rooms";
import { bridgeRoomsWindowHost } from "../../rooms/useSala";
import { inDesktopShell, nativeCommands, nativeEvents } from "../../runtime/bridge";
import type { EngineShell } from "../../state/types";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);
const listen = (p: Promise<() => void>) => () => void p.then((stop) => stop()).catch(() => undefined);

type Input = {
  app: ReturnType<typeof useApp>;
  engine: EngineShell;
  setOpened: (v: boolean) => void;
  showToast: (text: string) => void;
  minutesLeftS: number | null;
  callKey: string | null;
  target: string;
  lead: ReactNode;
  actions: ReactNode;
  onTarget: () => void;
  onBuy: () => void;
};

export type IslandRooms = { sala: SalaSession; active: boolean; pill: ReactNode; view: ReactNode; cards: ReactNode };

export function useIslandRooms(x: Input): IslandRooms {
  const { app, engine } = x;
  const host = useMemo(() => bridgeRoomsWindowHost(), []);
  const displayName = publicName(app.profile, app.user);
  const sala = useSala(engine, app, displayName, { entriesTo: host });
  const room = typeof sala.state?.room === "string" ? sala.state.room : "";
  const { setOpened } = x;
  // A room that starts opens the island on it.
  useEffect(() => {
    if (room) setOpened(true);
  }, [room, setOpened]);

  // The tray's "create room" and "join room". Before the account context is ready the card
  // could not tell a signed-out user from one still loading, so the click is dropped.
  const latest = useRef({ ready: app.ready, callKey: x.callKey });
  latest.current = { ready: app.ready, callKey: x.callKey };
  const { openEntry } = sala;
  useEffect(() => {
    if (!inDesktopShell) return;
    const open = (mode: "create" | "join") => () => {
      const { ready, callKey } = latest.current;
      if (ready) openEntry({ mode, kind: callKey !== null ? "call" : "meeting" });
    };
    const stopCreate = listen(nativeEvents.onCreateRoom(open("create")));
    const stopJoin = listen(nativeEvents.onJoinRoom(open("join")));
    return () => (stopCreate(), stopJoin());
  }, [openEntry]);

  const webUrl = app.webUrl ?? "";
  const copyInvite = () => {
    const text = roomInviteText(translate("sala.invite"), webUrl, room);
    if (inDesktopShell)
      nativeCommands.copyText(text).then(
        () => x.showToast(translate("bar.link.copied")),
        () => undefined,
      );
  };
  const onAgentView = (enabled: boolean, everyS: number) => {
    if (!inDesktopShell) return;
    nativeCommands.setAgentView(enabled, everyS, x.callKey).catch((e: unknown) => x.showToast(String(e)));
  };

  const pill = sala.active ? <SalaPill sala={sala} /> : null;
  const view = sala.active ? (
    <InRoomView
      sala={sala}
      minutesLeftS={x.minutesLeftS}
      lead={x.lead}
      actions={x.actions}
      target={x.target}
      onCopyInvite={() => sala.setInviteOpen(!sala.inviteOpen)}
      onBuy={x.onBuy}
      onTarget={x.onTarget}
      onDuckOff={() => inDesktopShell && quiet(nativeCommands.setCallDuck(null))}
      onAgentView={onAgentView}
    />
  ) : null;

  const knock = sala.knocks[0];
  const card = (node: ReactNode, width: number) => (
    <div data-pop-card className="mx-auto" style={{ width }}>
      {node}
    </div>
  );
  const cards = (
    <>
      {sala.switchTo &&
        card(
          <SwitchCard
            room={sala.switchTo.room}
            hear={sala.switchTo.hear}
            speak={sala.switchTo.speak}
            inSala={sala.join !== null}
            onSwitch={() => void sala.confirmSwitch()}
            onStay={sala.cancelSwitch}
          />,
          340,
        )}
      {sala.active &&
        knock &&
        card(
          <KnockCard
            name={knock.name}
            email={knock.email}
            onAdmit={() => void sala.admit(knock.userId)}
            onDeny={() => void sala.deny(knock.userId)}
          />,
          340,
        )}
      {sala.paused && card(<PausedCard onClose={sala.dismissPaused} />, 340)}
      {sala.active &&
        sala.inviteOpen &&
        sala.state?.owner === true &&
        room &&
        !isPhoneRoomId(room) &&
        card(
          <InviteCard
            room={room}
            url={roomWebLink(webUrl, room)}
            onCopy={copyInvite}
            onClose={() => sala.setInviteOpen(false)}
            onEmail={() => (sala.setInviteOpen(false), inDesktopShell && quiet(nativeCommands.openWindow("agenda")))}
          />,
          340,
        )}
    </>
  );
  return { sala, active: sala.active, pill, view, cards };
}
