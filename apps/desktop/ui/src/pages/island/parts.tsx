// Pieces of the island shared by the compact pill and the command strip: the power button,
// the language chip, the issue pill and panel, and the preparation steps.
import type { ReactNode } from "react";
import { Flag } from "../../i18n/Flag";
import { translate } from "../../i18n/translate";
import type { ReadinessStep } from "../../state/types";
import { errorKeyOf, type StartIssue } from "./issues";
import type { MinutesChip, PowerStatus } from "./status";
import { langChipCodes } from "./status";
import { BusyIcon, CheckIcon, DotIcon, PowerIcon, WarningIcon } from "../../kit/icons";

const TONE_CLASS: Record<PowerStatus["tone"], string> = {
  off: "bg-control-off text-ink",
  busy: "bg-info text-on-accent",
  voice: "bg-warning text-warning-ink",
  live: "bg-accent text-on-accent",
  warn: "bg-warning text-warning-ink",
  danger: "bg-danger text-on-accent",
};

export function PowerButton({
  status,
  running,
  disabled,
  title,
  onPress,
  children,
}: {
  status: PowerStatus;
  running: boolean;
  disabled: boolean;
  title: string;
  onPress: () => void;
  children?: ReactNode;
}) {
  const label = translate(running ? "bar.off" : "bar.on");
  return (
    <button
      type="button"
      data-tour="power"
      data-power={status.tone}
      aria-label={label}
      title={title || label}
      disabled={disabled}
      onClick={onPress}
      className={`flex h-7 items-center gap-1.5 rounded-pill px-3 text-caption font-head disabled:opacity-60 ${TONE_CLASS[status.tone]}`}
    >
      {status.tone === "busy" ? <BusyIcon size={12} className="animate-spin" /> : <PowerIcon size={12} />}
      <span data-power-text>{translate(status.text)}</span>
      {children}
    </button>
  );
}

export function LangChip({
  mine,
  target,
  original,
  compact,
  onPress,
}: {
  mine: string;
  target: string;
  original: boolean;
  compact: boolean;
  onPress: () => void;
}) {
  const codes = langChipCodes(mine, target);
  return (
    <button
      type="button"
      data-tour="langs"
      data-lang-chip
      onClick={onPress}
      className="flex h-7 items-center gap-1 rounded-pill bg-surface-3 px-2 text-caption text-ink"
    >
      <Flag lang={mine} size={14} />
      {!compact && <span>{codes.mine}</span>}
      {original ? (
        <span>· {translate("chip.original")}</span>
      ) : (
        <>
          <span aria-hidden className="inline-block rtl:-scale-x-100">
            →
          </span>
          <Flag lang={target} size={14} />
          {!compact && <span>{codes.target}</span>}
        </>
      )}
    </button>
  );
}

export function MinutesChipView({ chip }: { chip: NonNullable<MinutesChip> }) {
  return (
    <span
      data-minutes-chip={chip.tone}
      className={`rounded-pill px-2 py-0.5 text-micro ${chip.tone === "empty" ? "bg-danger-soft text-danger" : "bg-warning-soft text-warning-ink"}`}
    >
      {chip.text}
    </span>
  );
}

const issueErrorText = (i: Extract<StartIssue, { kind: "error" }>) => translate(errorKeyOf(i.code));

// The compact island's line about a start problem, with the one action that helps.
export function IssuePill({
  issue,
  onCancel,
  onPower,
  onSignIn,
}: {
  issue: StartIssue;
  onCancel: () => void;
  onPower: () => void;
  onSignIn: () => void;
}) {
  const action = (key: string, fn: () => void) => (
    <button type="button" className="rounded-pill bg-surface-3 px-2 text-micro text-ink" onClick={fn}>
      {translate(key)}
    </button>
  );
  const line = (text: string, button?: JSX.Element, title?: string, icon?: JSX.Element) => (
    <span data-issue-pill={issue.kind} title={title} className="flex items-center gap-1 text-micro text-warning">
      {icon}
      <span>{text}</span>
      {button}
    </span>
  );
  switch (issue.kind) {
    case "blocked":
      return line(
        translate("start.status.blocked"),
        action("start.cancel", onCancel),
        undefined,
        <WarningIcon size={12} />,
      );
    case "retrying":
      return line(
        `${translate("issue.retry.title")} · ${translate("issue.retry.pill", { s: issue.secondsLeft })}`,
        action("start.cancel", onCancel),
      );
    case "gave_up":
      return line(translate("issue.failed.pill"), action("start.retry", onPower));
    case "unauthorized":
      return line(translate("start.unauthorized"), action("issue.auth.action", onSignIn));
    case "org_blocked":
      return line(
        translate("start.orgBlocked"),
        action("start.status.openAccount", onPower),
        translate("issue.org.body"),
      );
    case "mic":
      return line(translate("issue.mic.title"));
    case "error":
      if (issue.code === "replaced") return line("", action("issue.replaced.action", onPower));
      return line(
        translate("issue.error.title"),
        undefined,
        `${issueErrorText(issue)} · ${issue.ref}`,
        <DotIcon size={8} />,
      );
    default:
      return null;
  }
}

// The expanded island's panel for the problems that ask for the user.
export function IssuePanel({
  issue,
  onCancel,
  onPower,
  onRetry,
}: {
  issue: StartIssue;
  onCancel: () => void;
  onPower: () => void;
  onRetry: () => void;
}) {
  const btn = (key: string, fn: () => void) => (
    <button type="button" className="rounded-pill bg-surface-3 px-3 py-1 text-caption text-ink" onClick={fn}>
      {translate(key)}
    </button>
  );
  const box = (title: string, body: string | null, actions: JSX.Element[]) => (
    <div data-issue-panel={issue.kind} className="flex flex-col gap-1 rounded-md bg-surface-2 p-3">
      <strong className="text-body text-ink">{title}</strong>
      {body && <p className="text-caption text-ink-2">{body}</p>}
      <div className="flex gap-2">{actions}</div>
    </div>
  );
  switch (issue.kind) {
    case "mic":
      return box(translate("issue.mic.title"), translate("issue.mic.body"), [
        btn("issue.close", onCancel),
        btn("start.retry", onRetry),
      ]);
    case "blocked":
      return box(translate("issue.blocked.title"), translate("issue.blocked.body"), [btn("start.retry", onRetry)]);
    case "retrying":
      return box(
        translate("issue.retry.title"),
        translate("issue.retry.body", { s: issue.secondsLeft, attempt: issue.attempt, max: issue.max }),
        [btn("start.cancel", onCancel)],
      );
    case "gave_up":
      return box(translate("issue.failed.title"), translate("issue.failed.body", { n: issue.attempts }), [
        btn("start.retry", onPower),
        btn("issue.close", onCancel),
      ]);
    case "unauthorized":
      return box(translate("start.unauthorized"), translate("issue.auth.body"), []);
    case "org_blocked":
      return box(translate("start.orgBlocked"), translate("issue.org.body"), []);
    case "error":
      if (issue.code === "replaced")
        return box(translate("sala.error.replaced"), null, [btn("issue.replaced.action", onPower)]);
      return box(translate("issue.error.title"), `${issueErrorText(issue)} · ${issue.ref}`, [
        btn("start.retry", onPower),
      ]);
    default:
      return null;
  }
}

// Seconds left until a starting server's estimate: "45 s" below 90 s, else rounded minutes.
export function etaText(etaS: number, elapsedS: number): string {
  const left = Math.max(1, Math.round(etaS - elapsedS));
  return left < 90 ? `${left} s` : `${Math.round(left / 60)} min`;
}

export function PrepSteps({
  steps,
  issue,
  onCancel,
}: {
  steps: ReadinessStep[];
  issue: StartIssue | null;
  onCancel: () => void;
}) {
  const starting = issue?.kind === "starting" ? issue : null;
  return (
    <div data-prep className="flex flex-col gap-1 text-caption">
      <div className="flex items-center gap-2">
        <strong className="text-ink">{translate("prep.title")}</strong>
        <span className="text-muted">
          {starting ? translate("prep.eta", { t: etaText(starting.etaS, starting.elapsedS) }) : translate("prep.hint")}
        </span>
        {starting && (
          <button type="button" className="ml-auto text-muted underline" onClick={onCancel}>
            {translate("common.cancel")}
          </button>
        )}
      </div>
      <div className="flex gap-1">
        {steps.map((s) => (
          <span
            key={s.name}
            data-step={s.state}
            title={s.state === "down" ? translate("prep.step.down") : undefined}
            className={`rounded-pill px-2 ${s.state === "ready" ? "bg-accent-soft text-ink" : s.state === "down" ? "bg-danger-soft text-danger" : "bg-surface-3 text-muted"}`}
          >
            {s.state === "ready" && <CheckIcon size={10} className="me-0.5 inline" />}
            {translate(`prep.step.${s.name}`)}
          </span>
        ))}
      </div>
      {starting && <span className="text-micro text-muted">{translate("prep.free")}</span>}
    </div>
  );
}
