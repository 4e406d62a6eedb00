import { describe, expect, it } from "vitest";
import {
  activationKey,
  changeFilter,
  cleanDeviceName,
  langChipCodes,
  longDuration,
  minutesChip,
  powerStatus,
  timerText,
  trayTone,
} from "../../../src/pages/island/status";

describe("minutes chip", () => {
  it.each<[number, number | null, ReturnType<typeof minutesChip>]>([
    [7_200, null, { tone: "low", text: "2h" }],
    [7_201, null, null],
    [599, null, { tone: "empty", text: "9 min" }],
    [3_900, null, { tone: "low", text: "1h05" }],
    [3_600, 0.049, { tone: "empty", text: "1h" }],
    [3_600, 0.05, { tone: "low", text: "1h" }],
    [600, null, { tone: "low", text: "10 min" }],
  ])("%i s with ratio %s", (s, ratio, want) => expect(minutesChip(s, ratio)).toEqual(want));

  it("writes long durations and timers", () => {
    expect(longDuration(3_900)).toBe("1 h 05 min");
    expect(longDuration(7_200)).toBe("2 h");
    expect(timerText(65)).toBe("1:05");
    expect(timerText(3_725)).toBe("1:02:05");
  });
});

describe("names and codes", () => {
  it.each([
    ["Microfone (2- M8)", "M8"],
    ["Headset Mic", "Headset Mic"],
    ["Mic ()", "Mic ()"],
  ])("%s shows as %s", (raw, shown) => expect(cleanDeviceName(raw)).toBe(shown));

  it("uses regional codes when both languages share a primary subtag", () => {
    expect(langChipCodes("pt", "pt-PT")).toEqual({ mine: "PT-BR", target: "PT-PT" });
    expect(langChipCodes("pt-BR", "en")).toEqual({ mine: "PT", target: "EN" });
  });
});

describe("power status", () => {
  const base = { issue: null, status: "running", bar: "on" as const, passthrough: false, phase: "live" as const };
  it.each<[string, Partial<Parameters<typeof powerStatus>[0]>, string, string]>([
    ["replaced", { issue: { kind: "error", code: "replaced", detail: "", ref: "" } }, "off", "issue.replaced.action"],
    ["retrying", { issue: { kind: "retrying", secondsLeft: 3, attempt: 1, max: 5 } }, "warn", "start.status.waiting"],
    ["mic", { issue: { kind: "mic", device: "" } }, "danger", "start.status.mic"],
    [
      "slow is not an issue tone",
      { issue: { kind: "slow", detail: "" }, phase: "connecting" },
      "busy",
      "bar.connecting",
    ],
    ["stopping", { status: "stopping" }, "busy", "bar.status.stopping"],
    ["passthrough", { passthrough: true }, "live", "bar.status.original"],
    ["voice", { phase: "voice" }, "voice", "bar.voicePrep"],
    ["live", {}, "live", "bar.live"],
    ["idle", { status: "idle", bar: "off", phase: "off" }, "off", "bar.on.short"],
  ])("%s", (_n, patch, tone, text) => expect(powerStatus({ ...base, ...patch })).toEqual({ tone, text }));
});

describe("native sync", () => {
  it.each<[string, Partial<Parameters<typeof trayTone>[0]>, string]>([
    ["alert wins", { bar: "alert", minutesEmpty: true }, "alert"],
    ["no minutes", { minutesEmpty: true }, "warn"],
    ["session connecting", { firstSession: "reconnecting" }, "busy"],
    ["ready but still connecting", { phase: "connecting" }, "busy"],
    ["live", {}, "on"],
    ["off", { bar: "off" }, "off"],
  ])("tray tone: %s", (_n, patch, want) => {
    expect(trayTone({ bar: "on", minutesEmpty: false, firstSession: "ready", phase: "live", ...patch })).toBe(want);
  });

  it("key order does not change the activation text", () => {
    const a = { activation: "ptt", pttMode: "hold", pttReleaseMs: 300, pttKeys: ["Ctrl", "Alt"] };
    expect(activationKey(a)).toBe(activationKey({ ...a, pttKeys: ["Alt", "Ctrl"] }));
    expect(activationKey(a)).not.toBe(activationKey({ ...a, pttReleaseMs: 400 }));
  });

  it("equal values in a row go out once", () => {
    const sent: string[] = [];
    const send = changeFilter<string>((v) => sent.push(v));
    ["on", "on", "busy", "on"].forEach(send);
    expect(sent).toEqual(["on", "busy", "on"]);
  });
});
