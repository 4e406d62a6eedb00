// The sample player with stand-in audio elements: one sample at a time, the preview hold
// while one plays, and where each sample's address comes from.
import { describe, expect, it, vi } from "vitest";
import { SamplePlayer, sampleKey, catalogueLanguage, type SampleItem } from "../../../src/voice/samples";

class FakeAudio {
  paused = true;
  private readonly handlers = new Map<string, () => void>();
  constructor(readonly url: string) {}
  play() {
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
  addEventListener(name: string, handler: () => void) {
    this.handlers.set(name, handler);
  }
  fire(name: string) {
    this.handlers.get(name)?.();
  }
}

function rig(sample: (key: string) => string | null = () => null) {
  const audios: FakeAudio[] = [];
  const holds: boolean[] = [];
  const voiceSample = vi.fn(async (key: string) => sample(key));
  const player = new SamplePlayer({
    session: {
      voiceRecordingUrl: async (id: string) => (id === "own-1" ? "https://files.example/own-1.webm" : null),
      web: () => ({ voiceSample }) as never,
    },
    audio: (url) => {
      const a = new FakeAudio(url);
      audios.push(a);
      return a as unknown as HTMLAudioElement;
    },
    hold: (on) => holds.push(on),
  });
  return { player, audios, holds, voiceSample };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const bank = (key: string, sampleUrl: string | null = null): SampleItem => ({
  kind: "bank",
  voice: { key, name: key, gender: "female", sampleUrl },
  lang: "en",
});

describe("sample player", () => {
  it("plays one sample at a time and holds translation audio only while one plays", async () => {
    const { player, audios, holds } = rig((key) => `https://files.example/${key}.mp3`);
    const a = bank("anna");
    const b = bank("bruno");
    player.toggle(sampleKey(a), a);
    expect(player.get().loading).toBe(sampleKey(a));
    await settle();
    expect(player.get().playing).toBe(sampleKey(a));
    audios[0].fire("playing");
    expect(holds).toEqual([true]);

    player.toggle(sampleKey(b), b);
    await settle();
    expect(audios[0].paused).toBe(true);
    expect(player.get().playing).toBe(sampleKey(b));
    audios[1].fire("playing");
    expect(holds).toEqual([true, false, true]);

    audios[1].fire("ended");
    expect(player.get().playing).toBeNull();
    expect(holds).toEqual([true, false, true, false]);

    // Clicking the playing sample stops it.
    player.toggle(sampleKey(a), a);
    await settle();
    audios[2].fire("playing");
    player.toggle(sampleKey(a), a);
    expect(audios[2].paused).toBe(true);
    expect(player.get()).toMatchObject({ playing: null, loading: null });
    expect(holds.at(-1)).toBe(false);
  });

  it("plays a catalogue voice's own sample address without asking, and caches a found one", async () => {
    const { player, audios, voiceSample } = rig(() => "https://files.example/made.mp3");
    const withUrl = bank("carla", "https://cdn.example/carla.mp3");
    player.toggle(sampleKey(withUrl), withUrl);
    await settle();
    expect(audios[0].url).toBe("https://cdn.example/carla.mp3");
    expect(voiceSample).not.toHaveBeenCalled();

    const made = bank("dora");
    for (let i = 0; i < 2; i++) {
      player.toggle(sampleKey(made), made);
      await settle();
      player.stop();
    }
    expect(voiceSample).toHaveBeenCalledTimes(1);
  });

  it("marks a sample that cannot be found, and tries again on the next click", async () => {
    let found: string | null = null;
    const { player, audios, voiceSample } = rig(() => found);
    const e = bank("ella");
    player.toggle(sampleKey(e), e);
    await settle();
    expect(player.get().missing.has(sampleKey(e))).toBe(true);
    found = "https://files.example/ella.mp3";
    player.toggle(sampleKey(e), e);
    await settle();
    expect(voiceSample).toHaveBeenCalledTimes(2);
    expect(player.get().missing.has(sampleKey(e))).toBe(false);
    expect(audios).toHaveLength(1);

    const own: SampleItem = {
      kind: "own",
      voice: { id: "own-1", name: "Me", providerVoiceId: "p", kind: "cloned", createdAt: "", isActive: true },
    };
    player.toggle(sampleKey(own), own);
    await settle();
    expect(audios[1].url).toBe("https://files.example/own-1.webm");
  });

  it("names catalogues by language", () => {
    expect(["pt-PT", "pt-BR", "EN", "zh-Hans"].map(catalogueLanguage)).toEqual(["pt-PT", "pt", "en", "zh"]);
  });
});
