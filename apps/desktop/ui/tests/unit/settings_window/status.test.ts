import { describe, expect, it } from "vitest";
import { connectionRow, latencyStats, msText } from "../../../src/pages/settings/status";
import type { Sentence } from "../../../src/state/types";

const sentence = (latency: Record<string, unknown>) => ({ latency }) as unknown as Sentence;

describe("latencyStats", () => {
  it("answers nothing to show without sentences", () => {
    for (const field of ["total", "stt", "mt", "tts"] as const) {
      const stats = latencyStats([], field);
      expect([msText(stats.last), msText(stats.avg), msText(stats.max), stats.n]).toEqual(["—", "—", "—", 0]);
    }
  });

  it("takes the newest as last and skips values that are not numbers", () => {
    const list = [
      sentence({ total_ms: 900.4 }),
      sentence({ total_ms: "x" }),
      sentence({ total_ms: 300 }),
      sentence({}),
    ];
    const stats = latencyStats(list, "total");
    expect(stats).toEqual({ avg: 600.2, last: 900.4, max: 900.4, n: 2 });
    expect(msText(stats.last)).toBe("900 ms");
  });
});

describe("connectionRow", () => {
  it.each([
    [undefined, { state: "idle", tone: "off", detail: "" }],
    [
      { direction: "out", state: "reconnecting", detail: "socket closed" },
      { state: "reconnecting", tone: "warn", detail: "socket closed" },
    ],
    [
      { direction: "in", state: "ready", src: "en", dst: "pt", voice: "v1" },
      { state: "ready", tone: "ok", detail: "en → pt · v1" },
    ],
    [
      { direction: "in", state: "connecting", src: "en", dst: "pt" },
      { state: "connecting", tone: "busy", detail: "en → pt" },
    ],
    [
      { direction: "out", state: "error" },
      { state: "error", tone: "error", detail: "" },
    ],
  ] as const)("%j", (session, row) => expect(connectionRow(session as never)).toEqual(row));
});
