// The recording kept as WAV when the engine's media recorder gives none.
import { describe, expect, it } from "vitest";
import { wavBlob } from "../../../src/voice/capture";

describe("recording as WAV", () => {
  it("writes mono 16-bit PCM at the capture's rate, in order across chunks, clipped at full scale", async () => {
    const blob = wavBlob([Float32Array.of(0, 0.5), Float32Array.of(-1, 2)], 44_100);
    expect(blob.type).toBe("audio/wav");
    const view = new DataView(await blob.arrayBuffer());
    const text = (at: number) => String.fromCharCode(...new Uint8Array(view.buffer, at, 4));
    expect([text(0), text(8), text(12), text(36)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect(view.getUint32(4, true)).toBe(36 + 8);
    expect([view.getUint16(20, true), view.getUint16(22, true)]).toEqual([1, 1]);
    expect([view.getUint32(24, true), view.getUint32(28, true), view.getUint16(32, true)]).toEqual([44_100, 88_200, 2]);
    expect(view.getUint16(34, true)).toBe(16);
    expect(view.getUint32(40, true)).toBe(8);
    expect([0, 1, 2, 3].map((i) => view.getInt16(44 + 2 * i, true))).toEqual([0, 16384, -32767, 32767]);
  });
});
