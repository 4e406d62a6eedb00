// The dialer card: the keypad, contacts and recent-calls tabs, or why calls are not possible.
import { useEffect, useState, type ReactNode } from "react";
import type { PhoneCall, PhoneContact } from "../../api/phone";
import {
  contactOfCall,
  callEndKind,
  callTotals,
  countryOfNumber,
  filterContacts,
  formatPhoneNumber,
  groupCallsByDay,
  isDialable,
  isolatedPhoneNumber,
  keypadKeys,
  keypadLetters,
  phoneErrorKey,
} from "../../api/phoneRules";
import { Flag } from "../../i18n/Flag";
import { currentUiLocale } from "../../i18n/locales";
import { languageName, translate as t } from "../../i18n/translate";
import { Spinner } from "../../kit/controls";
import { avatarInitials } from "../../kit/initials";
import { CallInIcon, CallMissedIcon, CallOutIcon } from "../../kit/icons";
import { cx } from "../../kit/cx";
import { CardHeader, LangCodeTag, PillButton, stopPointer } from "../../rooms/views";
import type { PhoneModel, PhoneIssue, PhoneState } from "./phoneModel";
import type { PhoneReason } from "../../api/phoneRules";

export function countryName(country: string | null | undefined): string {
  if (!country) return "";
  try {
    return new Intl.DisplayNames([currentUiLocale()], { type: "region" }).of(country) ?? country;
  } catch {
    return country;
  }
}

export function issueText(issue: PhoneIssue): string {
  const key = phoneErrorKey(issue.code);
  let text = key === "phone.error.generic" && issue.message && issue.message !== issue.code ? issue.message : t(key);
  if (issue.code === "starting" && issue.etaS)
    text += ` (~${issue.etaS < 60 ? `${issue.etaS} s` : `${Math.ceil(issue.etaS / 60)} min`})`;
  return text;
}

// What the number field takes from typed text: a plus in front unless the text says otherwise.
export function typedNumber(text: string): string {
  const v = text.trim();
  if (!v || v.startsWith("+") || v.startsWith("00")) return v;
  return v === "0" ? "+" : `+${v}`;
}

const isTextField = (el: EventTarget | null) =>
  el instanceof HTMLElement && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.isContentEditable);

export type DialerProps = {
  phone: PhoneModel;
  state: PhoneState;
  reason: PhoneReason;
  balanceS: number | null;
  onClose: () => void;
  onBuy: () => void;
  verify: (code: string) => Promise<void>;
};

function Reason({ title, detail, action }: { title: string; detail: string; action?: ReactNode }) {
  return (
    <div data-phone-reason className="flex flex-col gap-2 py-2">
      <p className="text-body text-ink">{t(title)}</p>
      <p className="text-caption text-muted">{t(detail)}</p>
      {action}
    </div>
  );
}

function blocker(p: DialerProps): ReactNode {
  const { state, reason, phone } = p;
  if (state.gate === "verify")
    return state.gateKyc === "in_review" ? (
      <Reason title="phone.review.title" detail="phone.review.detail" />
    ) : (
      <Reason
        title="phone.verify.title"
        detail="phone.verify.detail"
        action={
          <PillButton tone="primary" onClick={phone.openVerify}>
            {t("phone.verify.cta")}
          </PillButton>
        }
      />
    );
  if (state.soon || reason === "soon") return <Reason title="phone.soon.title" detail="phone.soon.detail" />;
  if (reason === "paused") return <Reason title="phone.reason.paused.title" detail="phone.error.kill_switch" />;
  if (reason === "plan" || reason === "personal")
    return <Reason title="phone.reason.plan.title" detail={`phone.reason.${reason}.detail`} />;
  if (reason === "not_allowed")
    return <Reason title="phone.reason.allowed.title" detail="phone.reason.allowed.detail" />;
  if (state.stepUp) return <StepUp phone={phone} verify={p.verify} />;
  return null;
}

export function DialerCard(p: DialerProps) {
  const { state, phone } = p;
  const body = blocker(p);
  const tabs = ["keypad", "contacts", "recent"] as const;
  return (
    <div data-phone-dialer className="w-[420px] rounded-lg bg-surface p-3 text-ink shadow-card" {...stopPointer}>
      <CardHeader title={t("phone.title")} onClose={p.onClose} closeLabel="phone.close" />
      {body ?? (
        <>
          <div role="tablist" className="mb-2 flex gap-1">
            {tabs.map((tab) => (
              <button
                key={tab}
                type="button"
                role="tab"
                aria-selected={state.tab === tab}
                onClick={() => phone.setTab(tab)}
                className={cx(
                  "rounded-pill px-3 py-1 text-caption",
                  state.tab === tab ? "bg-surface-3 text-ink" : "text-muted",
                )}
              >
                {t(`phone.tab.${tab}`)}
              </button>
            ))}
          </div>
          {state.tab === "keypad" && <KeypadTab {...p} />}
          {state.tab === "contacts" && <ContactsTab phone={phone} state={state} />}
          {state.tab === "recent" && <RecentTab phone={phone} state={state} />}
        </>
      )}
    </div>
  );
}

function StepUp({ phone, verify }: { phone: PhoneModel; verify: (code: string) => Promise<void> }) {
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const submit = async () => {
    setBusy(true);
    const err = await phone.confirmStepUp(verify, code);
    setBusy(false);
    setError(err ? t(err) : "");
  };
  return (
    <div data-phone-stepup className="flex flex-col gap-2">
      <p className="text-body text-ink">{t("phone.stepup")}</p>
      <label className="text-caption text-muted">
        {t("mfa.code")}
        <input
          value={code}
          inputMode="numeric"
          maxLength={6}
          placeholder={t("mfa.hint")}
          onChange={(e) => setCode(e.target.value.replace(/\D/g, ""))}
          className="mt-1 w-full rounded-sm bg-surface-2 px-2 py-1 font-mono text-ink"
        />
      </label>
      {error && <p className="text-caption text-danger">{error}</p>}
      <div className="flex gap-2">
        <PillButton tone="ghost" onClick={phone.cancelStepUp}>
          {t("phone.close")}
        </PillButton>
        <PillButton tone="primary" disabled={code.length !== 6 || busy} onClick={() => void submit()}>
          {busy ? t("mfa.verifying") : t("mfa.submit")}
        </PillButton>
      </div>
    </div>
  );
}

// A phone number reads left to right in every language.
export function PhoneNumber({ number }: { number: string }) {
  return (
    <bdi dir="ltr" data-number>
      {formatPhoneNumber(number)}
    </bdi>
  );
}

// The keys keep the telephone's order in a right-to-left language too.
export function Keypad({ onKey, small }: { onKey: (key: string) => void; small?: boolean }) {
  return (
    <div data-keypad dir="ltr" className="grid grid-cols-3 gap-1">
      {keypadKeys.map((key) => (
        <button
          key={key}
          type="button"
          data-key={key}
          {...stopPointer}
          onClick={() => onKey(key)}
          className={cx(
            "flex flex-col items-center rounded-sm bg-surface-2 text-ink hover:bg-surface-3",
            small ? "py-1 text-body" : "py-2 text-h3",
          )}
        >
          <span>{key}</span>
          {!small && <span className="h-3 text-micro text-muted">{keypadLetters[key] ?? ""}</span>}
        </button>
      ))}
    </div>
  );
}

function useDialKeys(phone: PhoneModel, canDial: boolean) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isTextField(e.target) || e.ctrlKey || e.altKey || e.metaKey) return;
      if (/^[0-9*#+]$/.test(e.key)) phone.press(e.key);
      else if (e.key === "Backspace") phone.backspace();
      else if (e.key === "Enter" && canDial) void phone.dial();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [phone, canDial]);
}

function KeypadTab(p: DialerProps) {
  const { phone, state } = p;
  const fromLine = state.access ? phone.fromNumbers : [];
  const rent = Array.isArray(state.access?.from_numbers) && fromLine.length === 0;
  const numberIssue = state.issue?.kind === "number";
  const match = phone.match;
  const name = match?.name ?? "";
  const canDial =
    isDialable(state.number) &&
    !state.dialing &&
    !numberIssue &&
    !rent &&
    !(state.tariff !== null && !state.tariff.allowed);
  useDialKeys(phone, canDial);
  if (rent)
    return (
      <Reason
        title="phone.number.title"
        detail="phone.number.detail"
        action={
          <PillButton tone="primary" onClick={phone.openRent}>
            {t("phone.from.rent.cta")}
          </PillButton>
        }
      />
    );
  if (state.issue?.kind === "minutes") {
    const daily = state.issue.code === "daily_minutes";
    return (
      <div data-phone-minutes className="flex flex-col gap-2">
        <p className="text-body text-ink">{t("phone.minutes.title")}</p>
        <p className="text-caption text-muted">{t(daily ? "phone.error.daily_minutes" : "phone.minutes.detail")}</p>
        <div className="flex gap-2">
          <PillButton tone="ghost" onClick={phone.clearIssue}>
            {t("phone.back")}
          </PillButton>
          {!daily && (
            <PillButton tone="primary" onClick={p.onBuy}>
              {t("phone.minutes.buy")}
            </PillButton>
          )}
        </div>
      </div>
    );
  }
  return (
    <div className="flex flex-col gap-2">
      <input
        data-phone-number
        aria-label={t("phone.number")}
        placeholder={t("phone.number.placeholder")}
        dir="ltr"
        value={formatPhoneNumber(state.number)}
        onChange={(e) => phone.setNumber(typedNumber(e.target.value))}
        onKeyDown={(e) => e.key === "Enter" && canDial && void phone.dial()}
        className="w-full rounded-sm bg-surface-2 px-3 py-2 text-center font-mono text-h3 text-ink"
      />
      <NumberLine state={state} name={name} />
      {!state.issue && <LangSuggestion phone={phone} picked={state.langPicked} />}
      <Keypad onKey={phone.press} />
      <div className="flex items-center gap-2">
        <button
          type="button"
          data-phone-call
          disabled={!canDial}
          onClick={() => void phone.dial()}
          className="flex flex-1 items-center justify-center gap-2 rounded-pill bg-accent py-2 text-body text-on-accent disabled:opacity-40"
        >
          {state.dialing && <Spinner size={12} />}
          {name ? t("phone.callTo", { name }) : t("phone.call")}
        </button>
        {state.number && (
          <PillButton tone="ghost" onClick={phone.backspace}>
            {t("phone.delete")}
          </PillButton>
        )}
      </div>
      <FromRow phone={phone} state={state} />
      <p className="text-micro text-muted">
        {numberIssue
          ? t("phone.blocked.hint")
          : p.balanceS === null
            ? t("phone.free.hint")
            : `${t("phone.balance.before")} ${Math.floor(p.balanceS / 60)} min ${t("phone.balance.after")}`}
      </p>
    </div>
  );
}

function NumberLine({ state, name }: { state: PhoneState; name: string }) {
  const { issue, tariff, number } = state;
  if (issue && issue.kind !== "soon")
    return (
      <p data-phone-issue className="text-caption text-danger">
        {issueText(issue)}
      </p>
    );
  const country = countryOfNumber(number)?.country;
  const who = name || countryName(country);
  if (!who) return <p className="text-caption text-muted">{t("phone.number.hint")}</p>;
  const n = tariff ? String(Math.round(tariff.factor * 100) / 100) : "";
  return (
    <p data-phone-who className="text-caption text-ink-2">
      {tariff && !tariff.allowed
        ? t("phone.tariff.closed", { who })
        : tariff
          ? t("phone.tariff.rate", { who, n })
          : who}
    </p>
  );
}

function LangSuggestion({ phone, picked }: { phone: PhoneModel; picked: boolean }) {
  const lang = phone.langSuggestion;
  if (!lang) return null;
  return (
    <button
      type="button"
      data-phone-lang
      aria-pressed={picked}
      onClick={phone.toggleLangPick}
      className={cx(
        "self-start rounded-pill px-2 py-0.5 text-caption",
        picked ? "bg-accent text-on-accent" : "bg-surface-2",
      )}
    >
      {t(picked ? "phone.lang.chosen" : "phone.lang.suggest", { lang: languageName(lang) })}
    </button>
  );
}

function FromRow({ phone, state }: { phone: PhoneModel; state: PhoneState }) {
  const numbers = phone.fromNumbers;
  if (numbers.length === 0) return null;
  const label = (n: (typeof numbers)[number]) =>
    `${isolatedPhoneNumber(n.e164)} · ${n.label || t("phone.from.shared")}`;
  return (
    <div className="flex items-center gap-2 text-caption text-muted">
      <span>{t("phone.from")}</span>
      {numbers.length === 1 ? (
        <span className="text-ink-2">{label(numbers[0])}</span>
      ) : (
        <select
          value={state.fromId ?? ""}
          onChange={(e) => phone.setFromId(e.target.value)}
          className="rounded-sm bg-surface-2 text-ink"
        >
          {numbers.map((n) => (
            <option key={n.id} value={n.id}>
              {label(n)}
            </option>
          ))}
        </select>
      )}
    </div>
  );
}

function ContactsTab({ phone, state }: { phone: PhoneModel; state: PhoneState }) {
  const [q, setQ] = useState("");
  if (state.contactsState === "error")
    return (
      <Reason
        title="phone.contacts.error.title"
        detail="phone.contacts.error.detail"
        action={<PillButton onClick={() => void phone.loadContacts()}>{t("phone.retry")}</PillButton>}
      />
    );
  if (state.contactsState === "ok" && state.contacts.length === 0)
    return <Reason title="phone.contacts.empty.title" detail="phone.contacts.empty.detail" />;
  const shown = filterContacts(state.contacts, q);
  return (
    <div className="flex flex-col gap-2">
      <input
        value={q}
        onChange={(e) => setQ(e.target.value)}
        placeholder={t("phone.search")}
        className="rounded-sm bg-surface-2 px-2 py-1 text-body text-ink"
      />
      <div data-phone-contacts className="flex max-h-[340px] flex-col gap-1 overflow-y-auto">
        {state.contactsState === "loading" ? (
          [0, 1, 2, 3, 4].map((i) => <div key={i} className="h-9 animate-pulse rounded-sm bg-surface-2" />)
        ) : shown.length === 0 ? (
          <p className="text-caption text-muted">{t("phone.contacts.none", { q })}</p>
        ) : (
          <>
            <p className="text-micro text-muted">{t("phone.contacts.all", { n: shown.length })}</p>
            {shown.map((c) => (
              <ContactRow
                key={c.id}
                contact={c}
                dialing={state.dialing}
                onCall={() => void phone.dial({ to: c.e164, contact: c })}
              />
            ))}
          </>
        )}
      </div>
      <p className="text-micro text-muted">{t("phone.contacts.footer")}</p>
    </div>
  );
}

function ContactRow({ contact, dialing, onCall }: { contact: PhoneContact; dialing: boolean; onCall: () => void }) {
  const country = countryOfNumber(contact.e164);
  const blocked = contact.do_not_call === true || !isDialable(contact.e164);
  return (
    <div data-contact className="flex items-center gap-2 rounded-sm px-1 py-1 hover:bg-surface-2">
      <span className="inline-flex h-7 w-7 items-center justify-center rounded-pill bg-surface-3 text-micro text-ink-2">
        {avatarInitials(contact.name)}
      </span>
      <span className="min-w-0 flex-1">
        <span className="block truncate text-body text-ink">{contact.name}</span>
        <span className="block truncate text-micro text-muted">
          {contact.company && `${contact.company} · `}
          <PhoneNumber number={contact.e164} />
        </span>
      </span>
      {country && <Flag lang={country.lang} country={country.country} size={12} />}
      {country && <LangCodeTag code={contact.language || country.lang} dim />}
      <PillButton tone="primary" disabled={dialing || blocked} onClick={onCall}>
        {t("phone.callTo", { name: contact.name.split(" ")[0] })}
      </PillButton>
    </div>
  );
}

const missed = (c: PhoneCall) => c.status === "missed" || (c.direction === "in" && c.status === "no_answer");

function RecentTab({ phone, state }: { phone: PhoneModel; state: PhoneState }) {
  const [only, setOnly] = useState(false);
  if (state.recentState === "error")
    return (
      <Reason
        title="phone.recent.error.title"
        detail="phone.contacts.error.detail"
        action={<PillButton onClick={() => void phone.loadRecent()}>{t("phone.retry")}</PillButton>}
      />
    );
  if (state.recentState === "loading") return <Spinner />;
  const groups = groupCallsByDay(only ? state.recent.filter(missed) : state.recent, Date.now());
  return (
    <div className="flex flex-col gap-2">
      <div className="flex gap-1">
        {[false, true].map((m) => (
          <button
            key={String(m)}
            type="button"
            aria-pressed={only === m}
            onClick={() => setOnly(m)}
            className={cx("rounded-pill px-2 text-caption", only === m ? "bg-surface-3 text-ink" : "text-muted")}
          >
            {t(m ? "phone.recent.missedTab" : "phone.recent.all")}
          </button>
        ))}
      </div>
      {groups.length === 0 ? (
        <Reason title="phone.recent.empty.title" detail="phone.recent.empty.detail" />
      ) : (
        <div data-phone-recent className="flex max-h-[340px] flex-col gap-1 overflow-y-auto">
          {groups.map((g) => (
            <div key={g.day + g.calls[0].id} className="flex flex-col gap-1">
              <p className="text-micro uppercase text-muted">{t(`phone.recent.${g.day}`)}</p>
              {g.calls.map((c) => (
                <RecentRow key={c.id} call={c} older={g.day === "older"} phone={phone} state={state} />
              ))}
            </div>
          ))}
        </div>
      )}
      <p className="text-micro text-muted">{t("phone.recent.footer")}</p>
    </div>
  );
}

function RecentRow({
  call,
  older,
  phone,
  state,
}: {
  call: PhoneCall;
  older: boolean;
  phone: PhoneModel;
  state: PhoneState;
}) {
  const contact = contactOfCall(state.contacts, call);
  const end = callEndKind(call.status);
  const at = new Date(call.created_at ?? 0);
  const time = at.toLocaleString(
    currentUiLocale(),
    older ? { day: "2-digit", month: "2-digit" } : { hour: "2-digit", minute: "2-digit" },
  );
  const mins = Math.max(1, Math.ceil(callTotals(call).talk / 60));
  const country = countryOfNumber(call.remote_e164);
  const Icon = missed(call) ? CallMissedIcon : call.direction === "in" ? CallInIcon : CallOutIcon;
  return (
    <div data-recent-call className="flex items-center gap-2 px-1 text-caption">
      <span aria-hidden className={missed(call) ? "text-danger" : "text-muted"}>
        <Icon size={12} />
      </span>
      <span className="min-w-0 flex-1">
        <span className={cx("block truncate", missed(call) ? "text-danger" : "text-ink")}>
          {contact?.name || <PhoneNumber number={call.remote_e164 || call.remote_masked} />}
        </span>
        <span className="block truncate text-micro text-muted">
          {contact?.company || countryName(call.remote_country ?? country?.country)}
        </span>
      </span>
      {missed(call) ? (
        <span className="text-muted">{t("phone.recent.missed")}</span>
      ) : end ? (
        <span className="text-muted">{t(`phone.recent.${end}`)}</span>
      ) : (
        <span className="flex items-center gap-1 text-muted">
          {country && <Flag lang={country.lang} country={country.country} size={10} />}
          {t("phone.recent.min", { n: mins })}
        </span>
      )}
      <span className="tabular-nums text-muted">{time}</span>
      <PillButton
        tone="ghost"
        disabled={state.dialing}
        onClick={() => void phone.dial({ to: call.remote_e164, contact })}
      >
        {t("phone.recent.again")}
      </PillButton>
    </div>
  );
}
