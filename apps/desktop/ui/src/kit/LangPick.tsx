// The speech-language picker: a searchable list with flags, quality marks and the recent
// choices first. Every control stops pointer presses so the island underneath never drags.
import { useEffect, useState, type PointerEvent, type ReactNode } from "react";
import { QualityBars } from "./controls";
import { cx } from "./cx";
import { inDesktopShell, nativeCommands } from "../runtime/bridge";
import { Flag } from "../i18n/Flag";
import {
  langListRows,
  languageQuality,
  normaliseQuery,
  readRecentLanguages,
  recordRecentLanguage,
  RECENT_KEY,
  scoreTooltip,
} from "../i18n/speechPick";
import { currentUiLocale } from "../i18n/locales";
import { languageName, translate } from "../i18n/translate";
import { CheckIcon, ChevronDownIcon, ChevronLeftIcon, CloseIcon } from "./icons";

const stop = {
  onPointerDown: (e: PointerEvent) => e.stopPropagation(),
  onPointerUp: (e: PointerEvent) => e.stopPropagation(),
};

export const QUALITY_SITE = "https://tolvera.example.net";

export function useRecentLanguages(): string[] {
  const [list, setList] = useState(() => readRecentLanguages());
  useEffect(() => {
    const read = () => setList(readRecentLanguages());
    const onStorage = (e: StorageEvent) => (e.key === RECENT_KEY || e.key === null) && read();
    window.addEventListener(RECENT_KEY, read);
    window.addEventListener("storage", onStorage);
    return () => {
      window.removeEventListener(RECENT_KEY, read);
      window.removeEventListener("storage", onStorage);
    };
  }, []);
  return list;
}

export function QualityBadge({ code }: { code: string }) {
  const q = languageQuality(code);
  if (!q) return null;
  return <QualityBars score={q.score} tone={q.tone} title={scoreTooltip(q.score)} />;
}

function qualityPage(locale: string) {
  const prefix = locale === "en-US" ? "" : locale === "pt-BR" ? "pt/" : locale === "zh-Hans" ? "zh/" : `${locale}/`;
  return `${QUALITY_SITE}/${prefix}how-it-works#bench`;
}

export function QualityLegend() {
  const open = () => {
    const url = qualityPage(currentUiLocale());
    if (inDesktopShell) void nativeCommands.openUrl(url).catch(() => undefined);
    else window.open(url, "_blank", "noopener,noreferrer");
  };
  return (
    <p className="flex items-center gap-2 px-1 text-micro text-subtle">
      {translate("lang.legend")}
      <button type="button" {...stop} onClick={open} className="underline">
        {translate("lang.legend.how")}
      </button>
    </p>
  );
}

export function LangSheetHeader({
  backLabel,
  onBack,
  title,
  onClose,
}: {
  backLabel: string;
  onBack: () => void;
  title: ReactNode;
  onClose?: () => void;
}) {
  return (
    <div className="flex items-center gap-2 pb-2">
      <button
        type="button"
        {...stop}
        onClick={onBack}
        className="inline-flex items-center gap-1 rounded-pill bg-surface-2 px-2.5 py-1 text-caption text-ink"
      >
        <ChevronLeftIcon className="rtl:rotate-180" />
        {backLabel}
      </button>
      <span className="min-w-0 flex-1 truncate text-end font-head text-h3">{title}</span>
      {onClose && (
        <button
          type="button"
          {...stop}
          onClick={onClose}
          aria-label={translate("lang.card.close")}
          title={translate("lang.card.close")}
          className="flex h-7 w-7 items-center justify-center rounded-pill bg-surface-2 text-muted"
        >
          <CloseIcon />
        </button>
      )}
    </div>
  );
}

export type FirstOption = { value: string; label: string; detail?: string; icon?: ReactNode };

export type LangListProps = {
  value?: string | string[];
  onPick: (code: string) => void;
  languages?: readonly string[];
  exclude?: string;
  first?: FirstOption;
  tall?: boolean;
  label?: string;
  multi?: boolean;
};

export function LangList({ value, onPick, languages, exclude, first, tall, label, multi }: LangListProps) {
  const [query, setQuery] = useState("");
  const recent = useRecentLanguages();
  const rows = langListRows({ value, languages, exclude, query, recent });
  const q = normaliseQuery(query);
  const chosen = Array.isArray(value) ? value : value ? [value] : [];
  const showFirst = !!first && (!q || normaliseQuery(`${first.label} ${first.detail ?? ""}`).includes(q));
  const isSelected = (code: string) => chosen.includes(code);
  const pick = (code: string, isFirst = false) => {
    if (!isFirst && !(multi && isSelected(code))) recordRecentLanguage(code);
    onPick(code);
  };
  const row = (code: string, keyPrefix: string) => (
    <LangRow key={keyPrefix + code} code={code} multi={multi} selected={isSelected(code)} onPick={() => pick(code)} />
  );
  return (
    <div className="space-y-2">
      <input
        {...stop}
        type="search"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        placeholder={translate("chip.search")}
        aria-label={translate("chip.search")}
        className="h-8 w-full rounded-sm border border-line bg-surface-2 px-3 text-body text-ink"
      />
      <div
        role="listbox"
        aria-label={label}
        aria-multiselectable={multi || undefined}
        className="overflow-y-auto"
        style={{ maxHeight: tall ? 340 : 264 }}
      >
        {showFirst && first && (
          <Option
            selected={multi ? chosen.length === 0 : isSelected(first.value)}
            multi={multi}
            onPick={() => pick(first.value, true)}
          >
            {first.icon}
            <span className="flex-1">
              {first.label}
              {first.detail && <span className="block text-micro text-muted">{first.detail}</span>}
            </span>
          </Option>
        )}
        {!q && rows.recent.length > 0 && (
          <>
            <p className="px-2 pt-2 text-micro uppercase text-subtle">{translate("lang.recent")}</p>
            {rows.recent.map((c) => row(c, "recent-"))}
          </>
        )}
        {!q && (
          <p className="px-2 pt-2 text-micro uppercase text-subtle">
            {translate("lang.all", { n: rows.candidates.length })}
          </p>
        )}
        {rows.matches.map((c) => row(c, ""))}
        {q && rows.matches.length === 0 && !showFirst && (
          <p className="px-2 py-3 text-body text-muted">{translate("lang.none")}</p>
        )}
      </div>
    </div>
  );
}

function Option({
  selected,
  multi,
  onPick,
  children,
}: {
  selected: boolean;
  multi?: boolean;
  onPick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      role="option"
      aria-selected={selected}
      {...stop}
      onClick={onPick}
      className={cx(
        "flex h-8 w-full items-center gap-2 rounded-xs px-2 text-start text-body",
        selected ? "bg-surface-3 text-ink" : "text-ink-2 hover:bg-surface-2",
      )}
    >
      {multi ? (
        <span
          aria-hidden
          className={cx("h-3.5 w-3.5 rounded-xs border", selected ? "border-accent bg-accent" : "border-line-strong")}
        />
      ) : (
        <span aria-hidden className="w-3.5 text-accent">
          {selected && <CheckIcon />}
        </span>
      )}
      {children}
    </button>
  );
}

function LangRow({
  code,
  selected,
  multi,
  onPick,
}: {
  code: string;
  selected: boolean;
  multi?: boolean;
  onPick: () => void;
}) {
  return (
    <Option selected={selected} multi={multi} onPick={onPick}>
      <Flag lang={code} />
      <span className="min-w-0 flex-1 truncate" data-code={code}>
        {languageName(code)}
      </span>
      <QualityBadge code={code} />
    </Option>
  );
}

export function LangSheet({
  back,
  title,
  onBack,
  onClose,
  legend = true,
  footer,
  ...list
}: {
  back: string;
  title: string;
  onBack: () => void;
  onClose?: () => void;
  legend?: boolean;
  footer?: ReactNode;
} & LangListProps) {
  return (
    <div>
      <LangSheetHeader backLabel={back} onBack={onBack} title={title} onClose={onClose} />
      <LangList tall label={title} {...list} />
      {footer}
      {legend && <QualityLegend />}
    </div>
  );
}

export function LangField({
  value,
  label,
  onOpen,
  quality = false,
  autoLabel,
  disabled,
}: {
  value: string;
  label: string;
  onOpen: () => void;
  quality?: boolean;
  autoLabel?: string;
  disabled?: boolean;
}) {
  const auto = value === "auto";
  const shown = auto ? (autoLabel ?? languageName("auto")) : languageName(value);
  return (
    <button
      type="button"
      {...stop}
      onClick={onOpen}
      disabled={disabled}
      aria-label={`${label}: ${shown}`}
      className="flex h-8 w-full items-center gap-2 rounded-sm bg-surface-2 px-2.5 text-body text-ink disabled:opacity-50"
    >
      {!auto && <Flag lang={value} />}
      <span className="min-w-0 flex-1 truncate text-start">{shown}</span>
      {quality && !auto && <QualityBadge code={value} />}
      <ChevronDownIcon className="text-subtle" />
    </button>
  );
}
