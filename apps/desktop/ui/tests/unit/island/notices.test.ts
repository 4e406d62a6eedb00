import { describe, expect, it } from "vitest";
import { LegalWatch, minutesNoticeKeys, noticeOf } from "../../../src/pages/island/notices";
import type { StartIssue } from "../../../src/pages/island/issues";

const base = {
  issue: null as StartIssue | null,
  roomPaused: false,
  legalPending: false,
  translating: false,
  roomSession: false,
  phoneCall: false,
  cableAlert: false,
  minutesOpen: false,
};

describe("notice choice", () => {
  it.each([
    ["nothing", {}, null],
    [
      "an issue comes first",
      { issue: { kind: "gave_up", attempts: 5 }, legalPending: true, cableAlert: true },
      "issue",
    ],
    [
      "starting shows as preparation",
      { issue: { kind: "starting", etaS: 10, elapsedS: 1 }, cableAlert: true },
      "cable",
    ],
    ["legal issue shows the legal notice", { issue: { kind: "legal" }, legalPending: true }, "legal"],
    ["no legal notice while translating", { legalPending: true, translating: true, minutesOpen: true }, "minutes"],
    [
      "no issue panel while the room is paused",
      { issue: { kind: "mic", device: "" }, roomPaused: true, minutesOpen: true },
      null,
    ],
    ["cable before minutes", { cableAlert: true, minutesOpen: true }, "cable"],
  ] as const)("%s", (_n, change, expected) => {
    expect(noticeOf({ ...base, ...(change as object) })).toBe(expected);
  });

  it("minutes notice texts", () => {
    expect(minutesNoticeKeys({ never: true, cut: true }).detail).toBe("minutes.noMinutes.cut");
    expect(minutesNoticeKeys({ never: true, cut: false }).title).toBe("minutes.noMinutes.never.title");
  });
});

describe("legal watch", () => {
  it("checks on focus only when the last check is 10 s old, and every 8 s for 10 min after opening", async () => {
    const checks: number[] = [];
    let now = 0;
    const w = new LegalWatch(
      async () => (checks.push(now), { pending: 1 }),
      () => undefined,
    );
    await w.run(now);
    expect(w.pending).toBe(true);
    w.focus((now = 9_999));
    w.focus((now = 10_000));
    expect(checks).toEqual([0, 10_000]);
    w.opened((now = 20_000));
    for (now = 28_000; now <= 20_000 + 700_000; now += 8_000) w.tick(now);
    expect(checks.length - 2).toBe(75);
  });
});
