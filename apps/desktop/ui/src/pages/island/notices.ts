// The notices of the expanded island and the one chosen, first that applies.
import type { StartIssue } from "./issues";

export type Notice = "issue" | "legal" | "cable" | "minutes" | null;

export function noticeOf(x: {
  issue: StartIssue | null;
  roomPaused: boolean;
  legalPending: boolean;
  translating: boolean;
  roomSession: boolean;
  phoneCall: boolean;
  cableAlert: boolean;
  minutesOpen: boolean;
}): Notice {
  const k = x.issue?.kind;
  if (k && k !== "no_minutes" && k !== "legal" && k !== "starting" && k !== "slow" && !x.roomPaused) return "issue";
  if (x.legalPending && !x.translating && !x.roomSession && !x.phoneCall) return "legal";
  if (x.cableAlert) return "cable";
  if (x.minutesOpen && !x.roomPaused) return "minutes";
  return null;
}

export const LEGAL_POLL_MS = 300_000;
export const LEGAL_FOCUS_MIN_MS = 10_000;
export const LEGAL_AFTER_OPEN_MS = 8_000;
export const LEGAL_AFTER_OPEN_FOR_MS = 600_000;

// Pending legal terms: checked on a slow timer, on focus when the last check is old enough, and
// briskly for a while after the user went to accept them.
export class LegalWatch {
  pending = false;
  dismissed = false;
  private lastCheck = -Infinity;
  private openedAt = -Infinity;

  constructor(
    private check: () => Promise<{ pending: number } | null>,
    private onChange: () => void,
  ) {}

  async run(now: number): Promise<void> {
    this.lastCheck = now;
    const answer = await this.check().catch(() => null);
    if (!answer) return;
    const pending = answer.pending > 0;
    if (pending !== this.pending) {
      this.pending = pending;
      this.onChange();
    }
  }

  focus(now: number): void {
    if (now - this.lastCheck >= LEGAL_FOCUS_MIN_MS) void this.run(now);
  }

  // The status code `legal_required` shows the notice again.
  required(): void {
    this.pending = true;
    this.dismissed = false;
    this.onChange();
  }

  opened(now: number): void {
    this.openedAt = now;
  }

  // Called every 8 s by the island's clock while an open is recent.
  tick(now: number): void {
    if (now - this.openedAt <= LEGAL_AFTER_OPEN_FOR_MS) void this.run(now);
  }

  get briskUntil(): number {
    return this.openedAt + LEGAL_AFTER_OPEN_FOR_MS;
  }
}

export function minutesNoticeKeys(x: { never: boolean; cut: boolean }): { title: string; detail: string } {
  if (x.cut) return { title: "minutes.noMinutes.title", detail: "minutes.noMinutes.cut" };
  if (x.never) return { title: "minutes.noMinutes.never.title", detail: "minutes.noMinutes.never.detail" };
  return { title: "minutes.noMinutes.title", detail: "minutes.noMinutes.detail" };
}

export function cableDetail(x: { installing: boolean; error: string }): { key: string } | { text: string } {
  if (x.installing) return { key: "audio.cable.installing" };
  if (x.error) return { text: x.error.slice(0, 200) };
  return { key: "island.cable.detail" };
}
