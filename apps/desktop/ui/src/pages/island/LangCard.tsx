// The language card: who speaks what, how the other side is heard, and the speaker filter.
import { useEffect, useState } from "react";
import { Flag } from "../../i18n/Flag";
import { LangSheet, LangSheetHeader, QualityBadge } from "../../kit/LangPick";
import { recordRecentLanguage } from "../../i18n/speechPick";
import { languageName, translate } from "../../i18n/translate";
import { Segmented, Slider, Switch } from "../../kit";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import type { PageSettings } from "../../settings/types";
import {
  OTHER_MAX_NOTE_MS,
  defaultOriginalMode,
  hearingChange,
  hearingLevel,
  hearingLevelHint,
  hearingModeOf,
  originalModeOf,
  pickMine,
  pickOther,
  sameLanguage,
  swapTo,
  withHearingLevel,
  type HearingMode,
  type OriginalMode,
} from "./langs";
import { SpeakerEnroll, type OnlyMeModel } from "./SpeakerEnroll";
import { ChevronRightIcon, CloseIcon, SwapIcon } from "../../kit/icons";
import { VoiceChoicePanel, type VoiceAccount } from "../../voice";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);
export type LangPage = "home" | "mine" | "other" | "onlyme" | "voice";

type LangCardProps = {
  update: (patch: Partial<PageSettings>) => void;
  mine: string;
  target: string;
  others: string[];
  translateIn: boolean;
  voiceMode: string;
  onVoiceMode: (m: "original" | "translated") => void;
  onClose: () => void;
  inRoom: boolean;
  voiceName: string;
  // The backend context: signed in, the voice row opens the voice choice.
  account?: VoiceAccount;
  onlyMe: OnlyMeModel | null;
  voiceUnrecognized: boolean;
  page?: LangPage;
};

export function LangCard(p: LangCardProps) {
  const [page, setPage] = useState<LangPage>(p.page ?? "home");
  const home = () => setPage("home");
  // The note outlives a trip back home: it times out on its own.
  const [maxNote, setMaxNote] = useState(false);
  useEffect(() => {
    if (!maxNote) return;
    const id = window.setTimeout(() => setMaxNote(false), OTHER_MAX_NOTE_MS);
    return () => window.clearTimeout(id);
  }, [maxNote]);

  if (page === "mine") {
    return (
      <div data-lang-card="mine" className="w-[340px]">
        <LangSheet
          back={translate("lang.card.title")}
          title={translate("chip.mine")}
          onBack={home}
          onClose={p.onClose}
          value={p.mine}
          onPick={(code) => (p.update(pickMine(code, p.mine, p.others)), home())}
        />
      </div>
    );
  }
  if (page === "other") return <OtherSheet card={p} home={home} maxNote={maxNote} onMax={() => setMaxNote(true)} />;
  if (page === "voice" && p.account?.user) {
    return (
      <div data-lang-card="voice" className="w-[340px] space-y-2 rounded-lg bg-surface p-3 text-ink shadow-card">
        <LangSheetHeader
          backLabel={translate("lang.card.title")}
          onBack={home}
          title={translate("voice.choice")}
          onClose={p.onClose}
        />
        <VoiceChoicePanel account={p.account} lang={p.mine} target={p.target} />
      </div>
    );
  }
  if (page === "onlyme" && p.onlyMe) {
    return <SpeakerEnroll model={p.onlyMe} lang={p.mine} onClose={home} onSkip={home} onDone={home} />;
  }
  return <LangHome card={p} open={setPage} />;
}

// The other side's languages, several at most, or none: then they are heard as they speak.
function OtherSheet({
  card: p,
  home,
  maxNote,
  onMax,
}: {
  card: LangCardProps;
  home: () => void;
  maxNote: boolean;
  onMax: () => void;
}) {
  const original = p.voiceMode === "original";
  const onPick = (code: string) => {
    const r = pickOther(code, p.others, original);
    if (r.kind === "original") return (p.onVoiceMode("original"), home());
    if (r.kind === "max") return onMax();
    if ("voiceMode" in r && r.voiceMode) p.onVoiceMode(r.voiceMode);
    if (r.kind === "patch") p.update(r.patch);
  };
  return (
    <div data-lang-card="other" className="w-[340px]">
      <LangSheet
        back={translate("lang.card.title")}
        title={translate("lang.other")}
        onBack={home}
        onClose={p.onClose}
        multi
        value={original ? [] : p.others}
        exclude={p.mine}
        onPick={onPick}
        first={{ value: "none", label: translate("lang.dont"), detail: translate("lang.dont.detail") }}
        footer={
          <>
            <p className="px-2 pt-2 text-micro text-muted">{translate("lang.other.first")}</p>
            {maxNote && (
              <p role="status" data-lang-max className="px-2 pt-1 text-micro text-warning">
                {translate("lang.other.max")}
              </p>
            )}
          </>
        }
      />
    </div>
  );
}

function LangHome({ card: p, open }: { card: LangCardProps; open: (page: LangPage) => void }) {
  const original = p.voiceMode === "original";
  const swap = () => {
    recordRecentLanguage(p.target);
    p.update(swapTo(p.target, p.mine, p.others));
  };
  return (
    <div data-lang-card="home" className="w-[340px] space-y-2 rounded-lg bg-surface p-3 text-ink shadow-card">
      <div className="flex items-center">
        <p className="flex-1 font-head text-body">{translate("lang.card.title")}</p>
        <button type="button" aria-label={translate("lang.card.close")} onClick={p.onClose}>
          <CloseIcon />
        </button>
      </div>
      <button
        type="button"
        data-lang-row="mine"
        title={translate("chip.mine.note")}
        onClick={() => open("mine")}
        className="flex w-full items-center gap-2 rounded-sm bg-surface-2 px-2 py-1.5 text-start text-body"
      >
        <span className="w-24 text-caption text-muted">{translate("chip.mine")}</span>
        <Flag lang={p.mine} />
        <span className="flex-1">{languageName(p.mine)}</span>
        <QualityBadge code={p.mine} />
      </button>
      <div className="flex items-center gap-2">
        <button
          type="button"
          data-lang-row="other"
          title={translate("lang.other.note")}
          onClick={() => open("other")}
          className="flex flex-1 items-center gap-2 rounded-sm bg-surface-2 px-2 py-1.5 text-start text-body"
        >
          <span className="w-24 text-caption text-muted">{translate("lang.other")}</span>
          {original ? (
            <span className="flex-1">{translate("lang.dont")}</span>
          ) : (
            <>
              <Flag lang={p.others[0]} />
              <span className="flex-1 truncate">{p.others.map(languageName).join(translate("lang.other.sep"))}</span>
              {p.others.length === 1 && <QualityBadge code={p.others[0]} />}
            </>
          )}
        </button>
        <button
          type="button"
          data-lang-swap
          disabled={original}
          onClick={swap}
          title={
            original
              ? translate("lang.swap.off")
              : translate("lang.swap", { mine: languageName(p.target), target: languageName(p.mine) })
          }
        >
          <SwapIcon />
        </button>
      </div>
      {!original && sameLanguage(p.mine, p.target) && (
        <p className="text-caption text-warning">{translate("lang.same")}</p>
      )}
      <button
        type="button"
        data-lang-row="voice"
        disabled={!original && !p.account?.user}
        onClick={() => open(original ? "other" : "voice")}
        className="flex w-full items-center gap-2 rounded-sm px-2 py-1 text-start text-caption text-muted enabled:hover:bg-surface-2"
      >
        <span>{translate("ctx.voice")}</span>
        <span className="flex-1 truncate text-ink-2">
          {original ? translate("lang.voice.original") : p.voiceName || translate("voice.choice.auto")}
        </span>
        {!original && p.account?.user && <ChevronRightIcon className="text-subtle rtl:rotate-180" />}
      </button>
      {!p.inRoom && !original && <HearingBlock translateIn={p.translateIn} update={p.update} />}
      {p.onlyMe?.state?.shown && (
        <OnlyMeBlock model={p.onlyMe} unrecognized={p.voiceUnrecognized} open={() => open("onlyme")} />
      )}
    </div>
  );
}

function HearingBlock({
  translateIn,
  update,
}: {
  translateIn: boolean;
  update: (patch: Partial<PageSettings>) => void;
}) {
  const [mode, setMode] = useState<OriginalMode>(defaultOriginalMode);
  useEffect(() => {
    if (inDesktopShell)
      nativeCommands.getOriginalMode().then(
        (v) => setMode(originalModeOf(v)),
        () => undefined,
      );
  }, []);
  const current = hearingModeOf(translateIn, mode);
  const send = (o: OriginalMode) => {
    setMode(o);
    if (inDesktopShell)
      quiet(nativeCommands.setOriginalMode(o.hearOriginal, o.originalBed, o.originalBedLevel, o.captionLevel));
  };
  const choose = (to: HearingMode) => {
    const change = hearingChange(current, to, mode);
    if (change.original) send(change.original);
    if (change.translateIn !== undefined) update({ translateIn: change.translateIn });
  };
  const level = hearingLevel(current, mode);
  return (
    <div data-hearing={current} className="space-y-1.5">
      <p className="text-caption text-muted">{translate("lang.in.title")}</p>
      <Segmented
        value={current}
        onChange={choose}
        options={(["voice", "caption", "off"] as const).map((m) => ({ value: m, label: translate(`lang.in.${m}`) }))}
      />
      <p className="text-micro text-muted">{translate(`lang.in.${current}.hint`)}</p>
      {current !== "off" && (
        <>
          <Slider
            label={translate("hear.others.level")}
            value={level}
            onChange={(v) => send(withHearingLevel(current, mode, v))}
            valueLabel={(v) => `${v}%`}
          />
          <p className="text-micro text-muted">{translate(hearingLevelHint(current, level), { n: level })}</p>
        </>
      )}
    </div>
  );
}

function OnlyMeBlock({ model, unrecognized, open }: { model: OnlyMeModel; unrecognized: boolean; open: () => void }) {
  const st = model.state!;
  const toggle = (on: boolean) => {
    if (!on) return model.turnOff();
    if (!st.enrolled || unrecognized) return open();
    void model.turnOn().then((a) => a === "enroll" && open());
  };
  return (
    <div data-onlyme className="space-y-1">
      <div className="flex items-center gap-2">
        <span className="flex-1 text-body">{translate("onlyMe.title")}</span>
        <Switch checked={st.on} onChange={toggle} label={translate("onlyMe.title")} />
      </div>
      <p className="text-micro text-muted">{translate("onlyMe.hint")}</p>
      {st.enrolled && (
        <button type="button" disabled={model.busy} className="text-caption text-accent" onClick={open}>
          {translate("onlyMe.rerecord")}
        </button>
      )}
    </div>
  );
}
