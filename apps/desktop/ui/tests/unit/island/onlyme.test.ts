import { describe, expect, it } from "vitest";
import type { SpeakerFilter } from "../../../src/api/records";
import { turnOnFilter, wavBytesOf } from "../../../src/pages/island/onlyme";

const state = (enrolled: boolean, on = false): SpeakerFilter => ({ shown: true, on, enrolled, mode: "off" });
const webAnswering = (answer: SpeakerFilter | null) => {
  const calls: [string, boolean][] = [];
  return {
    calls,
    speakerProfile: async () => null,
    setSpeakerFilter: async (device: string, on: boolean) => (calls.push([device, on]), answer),
  };
};

describe("speaker filter switch", () => {
  it.each([
    ["no device", "", state(true), false, "failed"],
    ["no state yet", "M8", null, false, "failed"],
    ["busy", "M8", state(true), true, "failed"],
    ["not enrolled asks for a take without calling the server", "M8", state(false), false, "enroll"],
  ] as const)("%s → %s", async (_n, device, st, busy, answer) => {
    const web = webAnswering(state(true, true));
    expect((await turnOnFilter(web, device, st, busy)).answer).toBe(answer);
    expect(web.calls).toEqual([]);
  });

  it.each([
    ["on", state(true, true), "on"],
    ["the server no longer knows the voice", state(false), "enroll"],
    ["the server fails", null, "failed"],
  ] as const)("answer %s", async (_n, reply, answer) => {
    const web = webAnswering(reply);
    const r = await turnOnFilter(web, "M8", state(true), false);
    expect(r.answer).toBe(answer);
    expect(web.calls).toEqual([["M8", true]]);
    expect(r.state).toEqual(reply ?? state(true));
  });

  it("takes the WAV bytes as the host delivers them, a Uint8Array, and nothing else", () => {
    const riff = new Uint8Array([82, 73, 70, 70]);
    expect(wavBytesOf(riff)).toBe(riff);
    for (const other of [[82, 73, 70, 70], { ...riff }, riff.buffer, new Uint8Array(), "RIFF", null])
      expect(wavBytesOf(other)).toBeNull();
  });
});
