// The voice choice: the user's own cloned voices and the catalogue of the speech language,
// each with a sample to hear before choosing, and the way into the recorder.
import { useEffect, useRef, useState, type ReactNode } from "react";
import type { Voice, VoiceChoice } from "../api/voice";
import { ownVoice } from "../api/voice";
import { Flag } from "../i18n/Flag";
import { formatDayMonth } from "../i18n/format";
import { languageName, translate } from "../i18n/translate";
import { Button, Segmented, Spinner } from "../kit/controls";
import { cx } from "../kit/cx";
import { CheckIcon, MicIcon, PencilIcon, PlayFilledIcon, PlayIcon, StopIcon, TrashIcon } from "../kit/icons";
import type { VoiceAccount } from "./account";
import { cachedCatalogueVoice, sampleKey, useSamplePlayer, useVoiceBank, type CatalogVoice } from "./samples";
import { VoiceRecorder } from "./VoiceRecorder";

export type { VoiceAccount };

type Player = ReturnType<typeof useSamplePlayer>;

export function SampleButton({
  on,
  busy,
  ready,
  title,
  onClick,
  big,
}: {
  on: boolean;
  busy: boolean;
  ready: boolean;
  title: string;
  onClick: () => void;
  big?: boolean;
}) {
  const state = on ? "playing" : busy ? "loading" : ready ? "ready" : "pending";
  const size = big ? 18 : 14;
  return (
    <button
      type="button"
      data-sample={state}
      title={title}
      aria-label={title}
      aria-pressed={on}
      onClick={(e) => (e.stopPropagation(), onClick())}
      className={cx(
        "grid shrink-0 place-items-center rounded-pill bg-surface-3 text-ink hover:bg-accent-soft",
        big ? "h-10 w-10" : "h-7 w-7",
        state === "pending" && "opacity-60",
      )}
    >
      {on ? (
        <StopIcon size={size - 4} />
      ) : busy ? (
        <Spinner size={size} />
      ) : ready ? (
        <PlayFilledIcon size={size} />
      ) : (
        <PlayIcon size={size} />
      )}
    </button>
  );
}

function VoiceRow({
  selected,
  onPick,
  label,
  detail,
  sample,
  extra,
  data,
}: {
  selected: boolean;
  onPick: () => void;
  label: ReactNode;
  detail: ReactNode;
  sample: ReactNode;
  extra?: ReactNode;
  data: Record<string, string>;
}) {
  return (
    <div
      {...data}
      role="option"
      aria-selected={selected}
      tabIndex={0}
      onClick={onPick}
      onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && (e.preventDefault(), onPick())}
      className={cx(
        "group flex cursor-pointer items-center gap-2 rounded-sm px-2 py-1.5",
        selected ? "bg-accent-soft" : "hover:bg-surface-2",
      )}
    >
      {sample}
      <span className="min-w-0 flex-1">
        <span className="block truncate text-body text-ink">{label}</span>
        <span className="block truncate text-caption text-muted">{detail}</span>
      </span>
      {extra}
      {selected && <CheckIcon className="shrink-0 text-accent" />}
    </div>
  );
}

function ownSampleTitle(player: Player, key: string, name: string) {
  if (player.playing === key) return translate("voice.bank.stop");
  if (player.loading === key) return translate("voice.sample.loading");
  if (player.missing.has(key)) return translate("voice.sample.none");
  return translate("voice.bank.play", { name });
}

function bankSampleTitle(player: Player, key: string, voice: CatalogVoice) {
  if (player.playing === key) return translate("voice.bank.stop");
  if (player.loading === key) return translate("voice.sample.loading");
  if (voice.sampleUrl) return translate("voice.bank.play", { name: voice.name });
  return translate(player.missing.has(key) ? "voice.sample.soon" : "voice.sample.generating");
}

function OwnVoiceActions({ account, voice, onRename }: { account: VoiceAccount; voice: Voice; onRename: () => void }) {
  const [confirm, setConfirm] = useState(false);
  const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);
  return (
    <span className="hidden shrink-0 items-center gap-1 group-focus-within:flex group-hover:flex">
      <button type="button" title={translate("voices.rename")} onClick={(e) => (e.stopPropagation(), onRename())}>
        <PencilIcon />
      </button>
      {confirm ? (
        <Button
          size="sm"
          variant="danger"
          data-voice-delete-confirm
          onClick={(e) => (e.stopPropagation(), quiet(account.session.deleteVoice(voice.id)))}
        >
          {translate("voices.delete.btn")}
        </Button>
      ) : (
        <button
          type="button"
          title={translate("voices.delete")}
          onClick={(e) => (e.stopPropagation(), setConfirm(true))}
        >
          <TrashIcon />
        </button>
      )}
    </span>
  );
}

function RenameField({ voice, onDone }: { voice: Voice; onDone: (name: string | null) => void }) {
  const [name, setName] = useState(voice.name);
  // Escape, Enter and the blur that may follow them end the edit once.
  const ended = useRef(false);
  const end = (value: string | null) => {
    if (ended.current) return;
    ended.current = true;
    onDone(value);
  };
  const save = () => end(name.trim() ? name.trim() : null);
  return (
    <input
      autoFocus
      data-voice-rename
      value={name}
      maxLength={60}
      aria-label={translate("voices.rename")}
      onClick={(e) => e.stopPropagation()}
      onChange={(e) => setName(e.target.value)}
      onBlur={save}
      onKeyDown={(e) => {
        if (e.key === "Enter") save();
        if (e.key === "Escape") end(null);
      }}
      className="w-full rounded-sm bg-surface px-1 text-body text-ink"
    />
  );
}

export function OwnVoiceList({ account, player, big }: { account: VoiceAccount; player: Player; big?: boolean }) {
  const [renaming, setRenaming] = useState<string | null>(null);
  const cloned = account.voices.filter((v) => v.kind === "cloned");
  const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);
  const pick = (voice: Voice) => {
    if (!voice.isActive) quiet(account.session.setActiveVoice(voice.id));
    account.session.setVoiceChoice("own");
  };
  const finishRename = (voice: Voice, name: string | null) => {
    setRenaming(null);
    if (name && name !== voice.name) quiet(account.session.renameVoice(voice.id, name));
  };
  return (
    <div role="listbox" aria-label={translate("voice.source.own")} className="space-y-0.5">
      {cloned.map((voice) => {
        const key = sampleKey({ kind: "own", voice });
        const selected = account.voiceChoice === "own" && voice.isActive;
        const last = account.lastVoice === "own" && voice.isActive;
        const detail = translate("voice.own.detail", { date: formatDayMonth(voice.createdAt) });
        return (
          <VoiceRow
            key={voice.id}
            data={{ "data-own-voice": voice.id }}
            selected={selected}
            onPick={() => pick(voice)}
            label={
              renaming === voice.id ? <RenameField voice={voice} onDone={(n) => finishRename(voice, n)} /> : voice.name
            }
            detail={last ? `${detail} · ${translate("voice.bank.last")}` : detail}
            sample={
              <SampleButton
                big={big}
                on={player.playing === key}
                busy={player.loading === key}
                ready={!player.missing.has(key)}
                title={ownSampleTitle(player, key, voice.name)}
                onClick={() => player.toggle(key, { kind: "own", voice })}
              />
            }
            extra={<OwnVoiceActions account={account} voice={voice} onRename={() => setRenaming(voice.id)} />}
          />
        );
      })}
    </div>
  );
}

function genderLabel(voice: CatalogVoice) {
  if (voice.gender === "male" || voice.gender === "female") return translate(`voice.choice.short.${voice.gender}`);
  return translate("voice.choice");
}

export function BankVoiceList({
  account,
  player,
  bank,
  lang,
  big,
}: {
  account: VoiceAccount;
  player: Player;
  bank: CatalogVoice[];
  lang: string;
  big?: boolean;
}) {
  return (
    <div role="listbox" aria-label={translate("voice.source.bank")} className="space-y-0.5">
      {bank.map((voice) => {
        const key = sampleKey({ kind: "bank", voice, lang });
        const gender = genderLabel(voice);
        const text = voice.region ? `${gender} · ${voice.region}` : translate("voice.bank.detail", { gender });
        return (
          <VoiceRow
            key={voice.key}
            data={{ "data-bank-voice": voice.key }}
            selected={account.voiceChoice === `bank:${voice.key}`}
            onPick={() => account.session.setVoiceChoice(`bank:${voice.key}` as VoiceChoice)}
            label={voice.name}
            detail={
              <span className="inline-flex items-center gap-1">
                {voice.country && <Flag lang={lang} country={voice.country} />}
                {text}
              </span>
            }
            sample={
              <SampleButton
                big={big}
                on={player.playing === key}
                busy={player.loading === key}
                ready={!!voice.sampleUrl}
                title={bankSampleTitle(player, key, voice)}
                onClick={() => player.toggle(key, { kind: "bank", voice, lang })}
              />
            }
          />
        );
      })}
    </div>
  );
}

type Tab = "own" | "bank";
const isBank = (choice: VoiceChoice | null) => !!choice && choice.startsWith("bank:");

function NewRecordingRow({ account, onOpen }: { account: VoiceAccount; onOpen: () => void }) {
  const [limit, setLimit] = useState<number | null | undefined>(undefined);
  const [asking, setAsking] = useState(false);
  const ask = async () => {
    setAsking(true);
    const answer = await account.session.voiceLimit().catch(() => null);
    setAsking(false);
    if (answer && !answer.canRecord) return setLimit(answer.limit);
    onOpen();
  };
  const reached = limit !== undefined;
  return (
    <button
      type="button"
      data-rec-new
      disabled={asking}
      onClick={() => void ask()}
      className="flex w-full items-center gap-2 rounded-sm px-2 py-1.5 text-start hover:bg-surface-2"
    >
      <span className="grid h-7 w-7 place-items-center rounded-pill bg-accent-soft text-accent">
        {asking ? <Spinner /> : <MicIcon />}
      </span>
      <span className="min-w-0 flex-1">
        <span className="block text-body text-ink">{translate("rec.new")}</span>
        <span data-rec-detail className={cx("block text-caption", reached ? "text-warning" : "text-muted")}>
          {reached ? translate("rec.limit", { n: limit ?? "" }) : translate("rec.new.detail")}
        </span>
      </span>
    </button>
  );
}

export function VoiceChoicePanel({ account, lang, target }: { account: VoiceAccount; lang: string; target: string }) {
  const cloned = account.voices.some((v) => v.kind === "cloned");
  const [tab, setTab] = useState<Tab>(() =>
    account.voiceChoice === "own" || (cloned && !isBank(account.voiceChoice)) ? "own" : "bank",
  );
  const [recording, setRecording] = useState(false);
  const player = useSamplePlayer(account);
  const { bank, loading } = useVoiceBank(account, lang);
  if (recording) {
    const back = () => setRecording(false);
    const saved = (voice: Voice) => {
      if (!voice.isActive) void account.session.setActiveVoice(voice.id).catch(() => undefined);
      account.session.setVoiceChoice("own");
      setRecording(false);
    };
    return <VoiceRecorder account={account} lang={lang} compact onCancel={back} onDone={back} onSaved={saved} />;
  }
  return (
    <div data-voice-panel={tab} className="space-y-2">
      <Segmented
        value={tab}
        onChange={setTab}
        label={translate("voice.choice")}
        options={[
          { value: "own", label: translate("voice.source.own") },
          { value: "bank", label: translate("voice.source.bank") },
        ]}
      />
      {tab === "own" ? (
        <div className="space-y-1">
          <OwnVoiceList account={account} player={player} />
          <NewRecordingRow account={account} onOpen={() => (player.stop(), setRecording(true))} />
        </div>
      ) : (
        <div className="max-h-[290px] overflow-y-auto">
          {bank.length === 0 ? (
            <p className="px-2 py-1.5 text-caption text-muted">{loading ? "…" : translate("voice.bank.empty")}</p>
          ) : (
            <BankVoiceList account={account} player={player} bank={bank} lang={lang} />
          )}
        </div>
      )}
      <p data-voice-hint className="px-2 text-micro text-muted">
        {tab === "own"
          ? translate("voice.own.hint")
          : translate("voice.bank.hint", { lang: languageName(lang), target: languageName(target) })}
      </p>
    </div>
  );
}

export function OnboardingVoiceStep({
  account,
  lang,
  onRecord,
  justRecorded,
  previewTab,
}: {
  account: VoiceAccount;
  lang: string;
  onRecord: () => void;
  justRecorded?: boolean;
  previewTab?: "own" | "bank";
}) {
  const cloned = account.voices.filter((v) => v.kind === "cloned");
  const choice = account.voiceChoice;
  const [tab, setTab] = useState<Tab>(() =>
    previewTab === "own" ||
    justRecorded ||
    (cloned.length > 0 && previewTab !== "bank" && (choice === "own" || !isBank(choice)))
      ? "own"
      : "bank",
  );
  const player = useSamplePlayer(account);
  const { bank, loading } = useVoiceBank(account, lang);
  const offered = bank.slice(0, 4);
  const first = offered[0]?.key;
  useEffect(() => {
    if ((choice ?? "auto") === "auto" && cloned.length === 0 && first) account.session.setVoiceChoice(`bank:${first}`);
  }, [choice, cloned.length, first, account.session]);
  return (
    <div data-onb-voice={tab} className="space-y-3">
      <Segmented
        value={tab}
        onChange={setTab}
        label={translate("voice.choice")}
        options={[
          { value: "bank", label: translate("onb.voice.bank") },
          { value: "own", label: translate("onb.voice.own") },
        ]}
      />
      {tab === "bank" ? (
        <div className="space-y-2">
          {offered.length === 0 ? (
            <p className="text-caption text-muted">{loading ? "…" : translate("voice.bank.empty")}</p>
          ) : (
            <BankVoiceList account={account} player={player} bank={offered} lang={lang} big />
          )}
          <p className="text-caption text-muted">{translate("onb.voice.more")}</p>
        </div>
      ) : cloned.length === 0 ? (
        <div data-onb-own-card className="space-y-2 rounded-md bg-surface-2 p-4">
          <p className="font-head text-body text-ink">{translate("onb.voice.own.title")}</p>
          <p className="text-caption text-muted">{translate("onb.voice.own.detail")}</p>
          <Button size="lg" icon={<MicIcon />} onClick={onRecord}>
            {translate("onb.voice.own.record")}
          </Button>
          <p className="text-caption text-muted">{translate("onb.voice.later")}</p>
        </div>
      ) : (
        <div className="space-y-2">
          <OwnVoiceList account={account} player={player} big />
          <Button variant="secondary" icon={<MicIcon />} onClick={onRecord}>
            {translate("onb.3.recordAgain")}
          </Button>
          {justRecorded && (
            <Button variant="ghost" onClick={() => setTab("bank")}>
              {translate("onb.voice.back")}
            </Button>
          )}
        </div>
      )}
    </div>
  );
}

// The sample of the voice chosen now: the active own voice, else the chosen catalogue voice.
export function CurrentVoiceSample({ account, lang }: { account: VoiceAccount; lang: string }) {
  const player = useSamplePlayer(account);
  const choice = account.voiceChoice;
  const own = choice === "own" ? ownVoice(account.voices) : null;
  const bankVoice = choice?.startsWith("bank:") ? cachedCatalogueVoice(choice.slice(5)) : undefined;
  if (own) {
    const key = sampleKey({ kind: "own", voice: own });
    return (
      <SampleButton
        on={player.playing === key}
        busy={player.loading === key}
        ready={!player.missing.has(key)}
        title={ownSampleTitle(player, key, own.name)}
        onClick={() => player.toggle(key, { kind: "own", voice: own })}
      />
    );
  }
  if (!bankVoice) return null;
  const key = sampleKey({ kind: "bank", voice: bankVoice, lang });
  return (
    <SampleButton
      on={player.playing === key}
      busy={player.loading === key}
      ready={!!bankVoice.sampleUrl}
      title={bankSampleTitle(player, key, bankVoice)}
      onClick={() => player.toggle(key, { kind: "bank", voice: bankVoice, lang })}
    />
  );
}

export function voiceChoiceLabel(account: Pick<VoiceAccount, "voiceChoice" | "voices">): string {
  const choice = account.voiceChoice;
  if (choice === "male" || choice === "female") return translate(`voice.choice.short.${choice}`);
  if (choice === "own") return ownVoice(account.voices)?.name ?? "";
  if (choice?.startsWith("bank:")) return cachedCatalogueVoice(choice.slice(5))?.name ?? "";
  return "";
}
