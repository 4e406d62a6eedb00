// The island's phone: the phone button, the dialer card, the live call view, the call pill and
// the cards around a call, wired to the phone model.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { callPhase, isCallOver } from "../../api/phoneRules";
import { publicName } from "../../auth/types";
import type { useApp } from "../../auth/useApp";
import { translate } from "../../i18n/translate";
import { SalaCaptions, type SalaSession } from "../../rooms";
import { inDesktopShell, nativeEvents } from "../../runtime/bridge";
import type { EngineShell } from "../../state/types";
import { CallPill, CallSummary, InCallKeypad, PhoneCallView } from "./PhoneCall";
import { DialerCard } from "./PhoneDialer";
import type { PopName } from "./shell";
import { usePhone } from "./usePhone";

type Input = {
  app: ReturnType<typeof useApp>;
  engine: EngineShell;
  langs: { mine: string; target: string };
  pop: PopName | null;
  setPop: (pop: PopName | null) => void;
  setOpened: (v: boolean) => void;
  showToast: (text: string) => void;
  balanceS: number | null;
  onBuy: () => void;
  sala: SalaSession;
};

const listen = (p: Promise<() => void>) => () => void p.then((stop) => stop()).catch(() => undefined);

function PhoneGlyph() {
  return (
    <svg aria-hidden width={14} height={14} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2">
      <path d="M5 4h4l2 5-2.5 1.5a11 11 0 0 0 5 5L15 13l5 2v4a2 2 0 0 1-2 2A16 16 0 0 1 3 6a2 2 0 0 1 2-2" />
    </svg>
  );
}

export function useIslandPhone(x: Input) {
  const { app, setPop, setOpened } = x;
  const displayName = publicName(app.profile, app.user);
  const { model, state } = usePhone(app, x.engine, { mine: x.langs.mine, theirs: x.langs.target, displayName });
  const [keypadOpen, setKeypadOpen] = useState(false);
  const call = state.call;
  const phase = call ? callPhase(call.status) : null;
  const live = call !== null;

  // Live call: the island opens on it; otherwise the dialer, once the access says calls work.
  const openPhone = useCallback(async () => {
    setOpened(true);
    if (model.state.call && !isCallOver(model.state.call.status)) return;
    if ((await model.checkReason()) === "dial") model.open();
    setPop("phone");
  }, [model, setOpened, setPop]);

  const latest = useRef(openPhone);
  latest.current = openPhone;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && e.altKey && e.key.toLowerCase() === "l") void latest.current();
    };
    window.addEventListener("keydown", onKey);
    const stop = inDesktopShell ? listen(nativeEvents.onPhoneOpen(() => void latest.current())) : () => undefined;
    return () => (window.removeEventListener("keydown", onKey), stop());
  }, []);

  // A new call opens the island on it and closes whatever was open.
  const callId = call?.id ?? "";
  useEffect(() => {
    if (!callId) return;
    setOpened(true);
    setPop(null);
  }, [callId, setOpened, setPop]);
  useEffect(() => {
    if (phase !== "talking") setKeypadOpen(false);
  }, [phase]);

  const remoteCaption = x.sala.captions.finals.some((f) => !f.self);
  const view: ReactNode = call ? (
    <PhoneCallView
      phone={model}
      state={state}
      mine={x.langs.mine}
      captions={<SalaCaptions sala={x.sala} mine={x.langs.mine} />}
      remoteCaption={remoteCaption}
      onKeypad={() => setKeypadOpen((o) => !o)}
      onBuy={x.onBuy}
      onShowNumber={() => {
        const number = call.remote_e164;
        model.dismiss();
        model.setNumber(number);
        void openPhone();
      }}
    />
  ) : null;

  const button: ReactNode = model.available ? (
    <button
      type="button"
      data-tour="phone"
      data-phone-button
      className="text-caption text-ink-2"
      title={translate("phone.button")}
      onClick={() => (x.pop === "phone" ? setPop(null) : void openPhone())}
    >
      <PhoneGlyph />
    </button>
  ) : null;

  const cards: ReactNode = (
    <>
      {x.pop === "phone" && !live && (
        <div data-pop-card className="mx-auto">
          <DialerCard
            phone={model}
            state={state}
            reason={model.reason}
            balanceS={x.balanceS}
            onClose={() => setPop(null)}
            onBuy={x.onBuy}
            verify={(code) => app.session.verifyMfa(code)}
          />
        </div>
      )}
      {keypadOpen && phase === "talking" && (
        <InCallKeypad phone={model} state={state} onClose={() => setKeypadOpen(false)} />
      )}
      {call && phase === "ended" && (
        <CallSummary
          key={call.id}
          phone={model}
          state={state}
          onSaved={() => x.showToast(translate("phone.end.saved"))}
        />
      )}
    </>
  );

  return {
    model,
    state,
    live,
    available: model.available,
    reason: model.reason,
    pill: call ? <CallPill state={state} onOpen={() => setOpened(true)} /> : null,
    view,
    button,
    cards,
    open: openPhone,
  };
}

export type IslandPhone = ReturnType<typeof useIslandPhone>;
