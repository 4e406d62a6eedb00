import { describe, expect, it } from "vitest";
import {
  StartIssueTracker,
  errorKeyOf,
  powerDecision,
  startDeadlineS,
  type IssueInput,
  type StartIssue,
} from "../../../src/pages/island/issues";

function fixture() {
  const calls: string[] = [];
  const reports: { event: string; context: Record<string, unknown> }[] = [];
  const t = new StartIssueTracker({
    start: () => calls.push("start"),
    stop: () => calls.push("stop"),
    report: (_l, event, _m, context) => reports.push({ event, context }),
    random: () => 0.5,
  });
  return { t, calls, reports };
}

const st = (status: string, errorCode = "", extra: Partial<IssueInput> = {}): IssueInput => ({
  status,
  errorCode,
  error: "",
  passthrough: false,
  sessions: {},
  ...extra,
});

describe("automatic retries while no server is free", () => {
  it("retries after 15, 15, 30, 30 and 60 s, then gives up with one report", () => {
    const { t, calls, reports } = fixture();
    let now = 0;
    const waits: number[] = [];
    for (let i = 0; i < 6; i++) {
      t.observe(st("error", "no_server"), now);
      const issue = t.issue(now);
      if (issue?.kind !== "retrying") break;
      waits.push(issue.secondsLeft);
      const before = calls.length;
      now += issue.secondsLeft * 1000 - 1;
      t.tick(now);
      expect(calls.length).toBe(before);
      now += 1;
      t.tick(now);
      expect(calls.at(-1)).toBe("start");
      t.observe(st("starting"), now);
    }
    expect(waits).toEqual([15, 15, 30, 30, 60]);
    expect(t.issue(now)).toEqual({ kind: "gave_up", attempts: 5 });
    expect(reports.filter((r) => r.event === "engine.no_server_gave_up")).toEqual([
      { event: "engine.no_server_gave_up", context: { retries: 5 } },
    ]);
  });

  it("a start under way drops the scheduled retry", () => {
    const { t, calls } = fixture();
    t.observe(st("error", "no_server"), 0);
    t.observe(st("starting"), 1_000);
    expect(t.issue(1_000)).toBeNull();
    t.tick(60_000);
    expect(calls).toEqual([]);
  });

  it("a manual start clears a given-up state and a dismissal", () => {
    const { t } = fixture();
    t.observe(st("error", "no_server"), 0);
    t.cancel();
    expect(t.issue(0)).toBeNull();
    t.noteManualStart();
    t.observe(st("idle"), 1);
    expect(t.issue(1)).toBeNull();
  });
});

describe("a server still coming up", () => {
  it.each([
    [300, 720],
    [400, 920],
    [-5, 720],
  ])("estimate %i s gives a deadline of %i s", (eta, deadline) => {
    expect(startDeadlineS(eta)).toBe(deadline);
  });

  it("stops the engine once the deadline passes, with a report", () => {
    const { t, calls, reports } = fixture();
    const running = st("running", "", { sessions: { out: { state: "connecting", detail: "starting:400" } } });
    t.observe(running, 1_000);
    expect(t.issue(11_000)).toMatchObject({ kind: "starting", etaS: 400, elapsedS: 10 });
    t.tick(1_000 + 919_999);
    expect(calls).toEqual([]);
    t.tick(1_000 + 920_000);
    expect(calls).toEqual(["stop"]);
    expect(reports.map((r) => r.event)).toEqual(["engine.starting_timeout"]);
  });

  it("is slow only after 20 s of connecting", () => {
    const { t } = fixture();
    const connecting = st("running", "", { sessions: { out: { state: "connecting" } } });
    t.observe(connecting, 0);
    expect(t.issue(19_000)).toBeNull();
    expect(t.issue(20_000)?.kind).toBe("slow");
    t.observe(st("running", "", { sessions: { out: { state: "ready" } } }), 21_000);
    expect(t.issue(21_000)).toBeNull();
  });
});

describe("errors that need the user", () => {
  it.each<[string, string, StartIssue["kind"]]>([
    ["unauthorized", "engine.unauthorized", "unauthorized"],
    ["auth_required", "engine.unauthorized", "unauthorized"],
    ["org_blocked", "engine.org_blocked", "org_blocked"],
    ["weird_failure", "engine.start_failed", "error"],
    ["replaced", "sala.replaced", "error"],
  ])("code %s reports %s and shows %s", (code, event, kind) => {
    const { t, reports } = fixture();
    t.observe(st("error", code), 0);
    expect(reports.map((r) => r.event)).toEqual([event]);
    expect(t.issue(0)?.kind).toBe(kind);
  });

  it("gives an error a V- reference and reports the company's feature tag", () => {
    const { t, reports } = fixture();
    t.observe(st("error", "boom"), 0);
    expect(t.issue(0)).toMatchObject({ kind: "error", code: "boom", detail: "boom", ref: "V-8000" });
    const blocked = fixture();
    blocked.t.observe(st("error", "org_blocked", { error: "refused [feature_live_voice]" }), 0);
    expect(blocked.reports[0].context).toEqual({ code: "org_blocked", server_code: "feature_live_voice" });
    expect(reports).toHaveLength(1);
  });

  it("reports the same network block once", () => {
    const { t, reports } = fixture();
    const blocked = st("running", "", { sessions: { out: { state: "connecting", detail: "blocked:tls:x.example" } } });
    t.observe(blocked, 0);
    t.observe({ ...blocked }, 300);
    expect(t.issue(300)).toEqual({ kind: "blocked", netKind: "tls", host: "x.example" });
    t.observe(st("running", "", { sessions: { out: { state: "connecting", detail: "blocked:html:x.example" } } }), 600);
    expect(reports.map((r) => r.context.kind)).toEqual(["tls", "html"]);
  });
});

describe("power action", () => {
  const base = { status: "idle", minutesRefused: false, voiceMode: "translated", rememberedRoom: false };
  it.each<[string, Parameters<typeof powerDecision>[0], string]>([
    ["org blocked opens the company page, not a start", { ...base, issue: { kind: "org_blocked" } }, "open_org"],
    ["unauthorized signs in", { ...base, issue: { kind: "unauthorized" } }, "sign_in"],
    ["no minutes opens the notice", { ...base, issue: null, minutesRefused: true }, "minutes_notice"],
    [
      "original voice starts without minutes",
      { ...base, issue: null, minutesRefused: true, voiceMode: "original" },
      "toggle",
    ],
    [
      "replaced rejoins the room",
      { ...base, rememberedRoom: true, issue: { kind: "error", code: "replaced", detail: "", ref: "" } },
      "rejoin",
    ],
    [
      "a room refusal starts plainly",
      { ...base, rememberedRoom: true, issue: { kind: "error", code: "room_full", detail: "", ref: "" } },
      "toggle",
    ],
    ["slow while running stops", { ...base, status: "running", issue: { kind: "slow", detail: "" } }, "stop_slow"],
  ])("%s", (_name, input, decision) => {
    expect(powerDecision(input)).toBe(decision);
  });

  it("maps codes to their texts", () => {
    expect(errorKeyOf("room_full")).toBe("sala.error.room_full");
    expect(errorKeyOf("not_configured")).toBe("start.error.unavailable");
    expect(errorKeyOf("anything")).toBe("start.error.generic");
  });
});
