// The call as the island shows it: the live call view, the compact pill, the in-call keypad and
// the summary after the call.
import { useEffect, useState, type ReactNode } from "react";
import type { PhoneCall } from "../../api/phone";
import {
  callElapsed,
  callEndingSoon,
  callEndKind,
  callPhase,
  callTotals,
  countryOfNumber,
  formatCallClock,
  isolatedPhoneNumber,
  phoneLangs,
  splitMinSec,
} from "../../api/phoneRules";
import { currentUiLocale } from "../../i18n/locales";
import { languageName, translate as t } from "../../i18n/translate";
import { Spinner } from "../../kit/controls";
import { cx } from "../../kit/cx";
import {
  CardHeader,
  HangUpButton,
  LangCodeTag,
  PillButton,
  RoundIconButton,
  StatePill,
  stopPointer,
} from "../../rooms/views";
import { countryName, Keypad, PhoneNumber } from "./PhoneDialer";
import type { PhoneModel, PhoneState } from "./phoneModel";

const cardClass = "rounded-lg bg-surface p-3 text-ink shadow-card";
const ANNOUNCE_MS = 6_000;

export function announcing(call: PhoneCall, now: number, remoteCaption: boolean): boolean {
  if (callPhase(call.status) !== "talking" || remoteCaption) return false;
  const answered = Date.parse(call.answered_at ?? "");
  return Number.isFinite(answered) && now - answered < ANNOUNCE_MS;
}

// How an unfinished call ended; a call the user cancelled is told as cancelled.
function endKind(call: PhoneCall, state: PhoneState) {
  if (state.cancelled === call.id && callPhase(call.status) === "not_completed") return "cancelled";
  return callEndKind(call.status);
}

function badge(call: PhoneCall, state: PhoneState, announce: boolean) {
  const phase = callPhase(call.status);
  if (state.incoming && call.direction === "in" && phase === "ringing")
    return { tone: "busy", label: "phone.in.ringing" } as const;
  if (phase === "ringing") return { tone: "busy", label: "phone.state.ringing" } as const;
  if (phase === "talking")
    return {
      tone: "live",
      label: announce ? "phone.state.announce" : state.muted ? "phone.state.muted" : "phone.state.talking",
    } as const;
  const kind = endKind(call, state);
  if (kind === "cancelled") return { tone: "off", label: "phone.state.cancelled" } as const;
  if (phase === "not_completed") return { tone: "danger", label: `phone.state.${kind ?? "failed"}` } as const;
  if (phase === "ended") return { tone: "off", label: "phone.state.ended" } as const;
  return { tone: "busy", label: "phone.state.calling" } as const;
}

function MicGlyph({ off }: { off?: boolean }) {
  return (
    <svg aria-hidden width={14} height={14} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2">
      <rect x="9" y="3" width="6" height="11" rx="3" />
      <path d="M5 11a7 7 0 0 0 14 0M12 18v3" />
      {off && <path d="M4 4l16 16" />}
    </svg>
  );
}

export type CallViewProps = {
  phone: PhoneModel;
  state: PhoneState;
  mine: string;
  captions: ReactNode;
  remoteCaption: boolean;
  onKeypad: () => void;
  onBuy: () => void;
  onShowNumber: () => void;
};

export function PhoneCallView(p: CallViewProps) {
  const { phone, state } = p;
  const call = state.call;
  if (!call) return null;
  const phase = callPhase(call.status);
  const over = phase === "ended" || phase === "not_completed";
  const incoming = state.incoming !== null && call.direction === "in" && phase === "ringing";
  const announce = announcing(call, state.now, p.remoteCaption);
  const b = badge(call, state, announce);
  const hoverLabel = over
    ? undefined
    : t(phase === "talking" ? "phone.hangup" : incoming ? "phone.in.decline" : "phone.cancel");
  return (
    <div data-phone-view data-phase={phase} className="flex w-[560px] max-w-full flex-col gap-2" {...stopPointer}>
      <div className="flex items-center gap-2">
        <StatePill
          tone={b.tone}
          label={t(b.label)}
          timer={phase === "talking" ? formatCallClock(callElapsed(call, state.now)) : undefined}
          level={phase === "talking" && !state.muted ? 0.3 : 0}
          icon={b.tone === "busy" ? <Spinner size={12} /> : undefined}
          hoverLabel={hoverLabel}
          onClick={over ? undefined : () => void phone.hangup()}
        />
        {(phase === "ringing" || phase === "talking") && (
          <span className="inline-flex items-center gap-1 rounded-pill bg-surface-2 px-2 text-caption">
            <LangCodeTag code={p.mine} />
            <span aria-hidden>⇄</span>
            {call.remote_lang && call.remote_lang !== "auto" ? (
              <LangCodeTag code={call.remote_lang} />
            ) : (
              t("phone.hear.auto")
            )}
          </span>
        )}
        <span className="ml-auto" />
        <CallButtons {...p} call={call} incoming={incoming} over={over} />
      </div>
      <WhoLine state={state} call={call} incoming={incoming} announce={announce} />
      <CallBody {...p} call={call} announce={announce} />
    </div>
  );
}

function CallButtons(p: CallViewProps & { call: PhoneCall; incoming: boolean; over: boolean }) {
  const { phone, state, call } = p;
  if (p.incoming)
    return (
      <>
        <PillButton tone="secondary" onClick={phone.decline}>
          {t("phone.in.decline")}
        </PillButton>
        <PillButton tone="primary" disabled={state.answering} onClick={() => void phone.answer()}>
          {state.answering && <Spinner size={12} />}
          {t("phone.in.answer")}
        </PillButton>
      </>
    );
  if (p.over) {
    const kind = endKind(call, state);
    const again = () => {
      const contact = state.callContact;
      phone.dismiss();
      void phone.dial({ to: call.remote_e164, contact });
    };
    return (
      <>
        {kind === "failed" ? (
          <PillButton tone="secondary" onClick={p.onShowNumber}>
            {t("phone.showNumber")}
          </PillButton>
        ) : (
          kind && (
            <PillButton tone="secondary" onClick={again}>
              {t("phone.retry")}
            </PillButton>
          )
        )}
        <PillButton tone="primary" onClick={phone.dismiss}>
          {t("phone.end.done")}
        </PillButton>
      </>
    );
  }
  const talking = callPhase(call.status) === "talking";
  return (
    <>
      {talking && (
        <>
          <RoundIconButton
            label={t(state.muted ? "phone.unmute" : "phone.mute")}
            active={state.muted}
            onClick={phone.toggleMute}
          >
            <MicGlyph off={state.muted} />
          </RoundIconButton>
          {state.rec.available && (
            <RoundIconButton
              label={t(state.rec.on ? "phone.rec.stop" : "phone.rec.start")}
              active={state.rec.on}
              onClick={() => void phone.toggleRec()}
            >
              {state.rec.busy ? (
                <Spinner size={12} />
              ) : (
                <span aria-hidden className="h-2.5 w-2.5 rounded-pill bg-danger" />
              )}
            </RoundIconButton>
          )}
          <RoundIconButton label={t("phone.keypad")} onClick={p.onKeypad}>
            <span aria-hidden>#</span>
          </RoundIconButton>
        </>
      )}
      <HangUpButton label={t(talking ? "phone.hangup" : "phone.cancel")} onClick={() => void phone.hangup()} />
    </>
  );
}

function WhoLine({
  state,
  call,
  incoming,
  announce,
}: {
  state: PhoneState;
  call: PhoneCall;
  incoming: boolean;
  announce: boolean;
}) {
  const remoteNumber = call.remote_e164 || call.remote_masked;
  const number = remoteNumber ? <PhoneNumber number={remoteNumber} /> : null;
  if (incoming) {
    const offer = state.incoming;
    const name = offer?.remote_name || state.callContact?.name || "";
    const to = offer?.number_label || (offer?.number_e164 ? isolatedPhoneNumber(offer.number_e164) : "");
    return (
      <div data-phone-who className="flex flex-col">
        <span className="text-h3 text-ink">{name || number || t("phone.in.hidden")}</span>
        {name && number && <span className="text-caption text-muted">{number}</span>}
        {to && <span className="text-caption text-muted">{t("phone.in.to", { label: to })}</span>}
      </div>
    );
  }
  const contact = state.callContact;
  const kind = endKind(call, state);
  const country = countryName(call.remote_country ?? countryOfNumber(call.remote_e164)?.country);
  const remote =
    call.remote_lang && call.remote_lang !== "auto" ? languageName(call.remote_lang) : t("phone.hear.auto");
  const detail = announce ? t("phone.announce.detail", { lang: remote }) : kind ? t(`phone.detail.${kind}`) : "";
  return (
    <div data-phone-who className="flex flex-col">
      <span className="text-h3 text-ink">
        {contact?.name || number}
        {contact?.company && <span className="text-caption text-muted"> · {contact.company}</span>}
      </span>
      <span className="text-caption text-muted">{contact ? number : country}</span>
      {detail && <span className="text-caption text-ink-2">{detail}</span>}
    </div>
  );
}

function CallBody(p: CallViewProps & { call: PhoneCall; announce: boolean }) {
  const { state, call } = p;
  const phase = callPhase(call.status);
  const soon = callEndingSoon(call, state.now);
  const kind = endKind(call, state);
  return (
    <>
      {state.callFrom && (
        <p className="text-micro text-muted">
          {t("phone.callFrom", { number: isolatedPhoneNumber(state.callFrom.e164) })}
        </p>
      )}
      {soon !== null && (
        <div data-phone-low className="flex items-center gap-2 rounded-md bg-warning-soft px-2 py-1 text-caption">
          <span className="flex-1">
            <b>{t("phone.low.title", { t: formatCallClock(soon) })}</b> {t("phone.low.detail")}
          </span>
          <PillButton tone="primary" onClick={p.onBuy}>
            {t("phone.minutes.buy")}
          </PillButton>
        </div>
      )}
      {phase === "talking" && state.rec.issue && (
        <p className="text-caption text-danger">
          {t(state.rec.issue === "noMinutes" ? "phone.rec.noMinutes" : "phone.rec.failed")}
        </p>
      )}
      {phase === "talking" && !state.rec.issue && state.rec.on && (
        <p className="text-caption text-muted">{t("phone.rec.hint")}</p>
      )}
      {p.announce ? (
        <p className="text-caption text-muted">{t("phone.announce.hint")}</p>
      ) : phase === "talking" ? (
        p.captions
      ) : kind === "failed" ? (
        <p className="text-caption text-muted">{t("phone.failed.hint")}</p>
      ) : kind ? (
        <p className="text-caption text-muted">{t("phone.free")}</p>
      ) : null}
    </>
  );
}

export function CallPill({ state, onOpen }: { state: PhoneState; onOpen: () => void }) {
  const call = state.call;
  if (!call) return null;
  const phase = callPhase(call.status);
  const talking = phase === "talking";
  const clock = talking || phase === "ended";
  const name = state.callContact?.name.split(" ")[0] || <PhoneNumber number={call.remote_e164 || call.remote_masked} />;
  return (
    <button
      type="button"
      data-call-pill
      onClick={onOpen}
      {...stopPointer}
      className="flex items-center gap-2 rounded-pill bg-surface-2 px-3 py-1 text-caption text-ink"
    >
      <span className={cx("h-2 w-2 rounded-pill", clock ? "bg-accent" : "animate-pulse bg-info")} />
      <span className="tabular-nums">
        {clock ? formatCallClock(callElapsed(call, state.now)) : t("phone.pill.ringing")}
      </span>
      <span className="max-w-[120px] truncate">{name}</span>
      {state.muted && (
        <span role="img" aria-label={t("phone.state.muted")}>
          <MicGlyph off />
        </span>
      )}
      {state.rec.on && <span aria-hidden className="h-2 w-2 rounded-pill bg-danger" />}
    </button>
  );
}

export function InCallKeypad({ phone, state, onClose }: { phone: PhoneModel; state: PhoneState; onClose: () => void }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const el = e.target as HTMLElement | null;
      if (el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA")) return;
      if (/^[0-9*#]$/.test(e.key)) phone.dtmf(e.key);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [phone]);
  return (
    <div data-pop-card data-phone-keypad className={`mx-auto w-[300px] ${cardClass}`} {...stopPointer}>
      <CardHeader title={t("phone.keypad")} onClose={onClose} closeLabel="phone.close" />
      <p data-sent-digits className="mb-2 h-6 text-center font-mono text-h3 text-ink">
        {state.sentDigits}
      </p>
      <Keypad small onKey={phone.dtmf} />
      <p className="mt-2 text-micro text-muted">{t("phone.dtmf.hint")}</p>
    </div>
  );
}

export const SUMMARY_CLOSE_MS = 30_000;

export function CallSummary({ phone, state, onSaved }: { phone: PhoneModel; state: PhoneState; onSaved: () => void }) {
  const call = state.call!;
  const [name, setName] = useState("");
  const [company, setCompany] = useState("");
  const [langOpen, setLangOpen] = useState(false);
  const [failed, setFailed] = useState(false);
  const fallback = countryOfNumber(call.remote_e164)?.lang ?? "en";
  const [lang, setLang] = useState(call.remote_lang && call.remote_lang !== "auto" ? call.remote_lang : fallback);
  const typing = name.trim() !== "" || langOpen;
  useEffect(() => {
    if (typing) return;
    const id = setTimeout(phone.dismiss, SUMMARY_CLOSE_MS);
    return () => clearTimeout(id);
  }, [typing, phone]);
  const totals = callTotals(call);
  const { m, s } = splitMinSec(totals.talk);
  const time = (iso: string | null) =>
    iso ? new Date(iso).toLocaleTimeString(currentUiLocale(), { hour: "2-digit", minute: "2-digit" }) : "";
  const save = async () => {
    setFailed(false);
    if (!(await phone.saveContact(name, company, lang))) return setFailed(true);
    onSaved();
    phone.dismiss();
  };
  const contact = state.callContact;
  return (
    <div data-pop-card data-phone-summary className={`mx-auto w-[420px] ${cardClass}`} {...stopPointer}>
      <CardHeader title={t("phone.end.title")} onClose={phone.dismiss} closeLabel="phone.close" />
      <p className="text-h3">
        {contact ? (
          [contact.name, contact.company].filter(Boolean).join(" · ")
        ) : (
          <PhoneNumber number={call.remote_e164} />
        )}
      </p>
      <p data-phone-duration className="text-caption text-ink-2">
        {m > 0 ? t("phone.end.duration", { m, s: String(s).padStart(2, "0") }) : t("phone.end.durationShort", { s })}
        {" · "}
        {[time(call.answered_at), time(call.ended_at)].filter(Boolean).join("–")}
        {" · "}
        {[call.seller_lang, call.remote_lang].filter(Boolean).join(" ⇄ ")}
      </p>
      <p className="text-caption text-muted">
        {t("phone.end.minutes")}: {t("phone.recent.min", { n: totals.minutes })}
      </p>
      {!contact && (
        <div data-phone-save className="mt-2 flex flex-col gap-1">
          <p className="text-caption text-ink-2">{t("phone.end.save.title")}</p>
          <input
            aria-label={t("phone.end.save.name")}
            placeholder={t("phone.end.save.name")}
            value={name}
            onChange={(e) => setName(e.target.value)}
            className="rounded-sm bg-surface-2 px-2 py-1 text-body"
          />
          <input
            aria-label={t("phone.end.save.company")}
            placeholder={t("phone.end.save.company")}
            value={company}
            onChange={(e) => setCompany(e.target.value)}
            className="rounded-sm bg-surface-2 px-2 py-1 text-body"
          />
          <label className="flex items-center gap-2 text-caption text-muted">
            {t("phone.end.save.lang")}
            <select
              value={lang}
              onFocus={() => setLangOpen(true)}
              onChange={(e) => setLang(e.target.value)}
              className="rounded-sm bg-surface-2 text-ink"
            >
              {phoneLangs.map((l) => (
                <option key={l} value={l}>
                  {languageName(l)}
                </option>
              ))}
            </select>
          </label>
          {failed && <p className="text-caption text-danger">{t("phone.end.save.failed")}</p>}
        </div>
      )}
      <div className="mt-2 flex justify-end gap-2">
        <PillButton
          tone="secondary"
          onClick={() => (phone.dismiss(), void phone.dial({ to: call.remote_e164, contact }))}
        >
          {t("phone.recent.again")}
        </PillButton>
        {typing ? (
          <PillButton tone="primary" onClick={() => void save()}>
            {t("phone.end.save.go")}
          </PillButton>
        ) : (
          <PillButton tone="primary" onClick={phone.dismiss}>
            {t("phone.end.done")}
          </PillButton>
        )}
      </div>
    </div>
  );
}
