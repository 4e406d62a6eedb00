// The phone's tones through the page's own audio: the ring-back while a call we placed is being
// set up, the ring while a call comes in. Asking again for the tone already playing does nothing.

type Tone = { gain: number; onS: number; everyS: number };
const RING_BACK: Tone = { gain: 0.06, onS: 2, everyS: 6 };
const RING: Tone = { gain: 0.09, onS: 1, everyS: 3 };
const CYCLES = 20;
const LEAD_S = 0.05;

export function createTonePlayer() {
  let ctx: AudioContext | null = null;
  let playing: Tone | null = null;

  const stop = () => {
    playing = null;
    const c = ctx;
    ctx = null;
    void c?.close().catch(() => undefined);
  };

  const play = (tone: Tone) => {
    if (playing === tone) return;
    stop();
    if (typeof AudioContext === "undefined") return;
    playing = tone;
    try {
      ctx = new AudioContext();
      const out = ctx.createGain();
      out.gain.value = 0;
      out.connect(ctx.destination);
      for (const hz of [440, 480]) {
        const osc = ctx.createOscillator();
        osc.frequency.value = hz;
        osc.connect(out);
        osc.start();
      }
      const t0 = ctx.currentTime + LEAD_S;
      for (let i = 0; i < CYCLES; i++) {
        out.gain.setValueAtTime(tone.gain, t0 + i * tone.everyS);
        out.gain.setValueAtTime(0, t0 + i * tone.everyS + tone.onS);
      }
    } catch {
      // no audio here: the call goes on in silence
    }
  };

  return { ringBack: () => play(RING_BACK), ring: () => play(RING), stop };
}
