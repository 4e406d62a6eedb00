// The page's own microphone for the recorder: capture with echo cancellation and noise
// suppression, an analyser for the level, and the media recorder in the first format it takes.
// The samples are also kept as they come: an engine without a working media recorder (WebKitGTK
// over GStreamer 1.22 refuses every format, or takes one and delivers no bytes) still yields
// the recording, as WAV.
import { formatDate } from "../i18n/format";
import type { VoiceSession } from "./account";
import { analyseBlob } from "./quality";
import { pickRecorderMime, type Capture, type RecorderDeps } from "./recorder";

const ANALYSER_WINDOW = 1024;
const TAP_WINDOW = 4096;

export function recordingSupported(): boolean {
  return (
    typeof navigator !== "undefined" && !!navigator.mediaDevices?.getUserMedia && typeof AudioContext !== "undefined"
  );
}

// The samples since `keep` was last called with a list; none while it is null.
type PageCapture = Capture & { stream: MediaStream; rate: number; keep(into: Float32Array[] | null): void };

// Mono 16-bit PCM in a WAV container.
export function wavBlob(chunks: readonly Float32Array[], rate: number): Blob {
  const count = chunks.reduce((n, c) => n + c.length, 0);
  const out = new DataView(new ArrayBuffer(44 + count * 2));
  const text = (at: number, s: string) => [...s].forEach((ch, i) => out.setUint8(at + i, ch.charCodeAt(0)));
  text(0, "RIFF");
  out.setUint32(4, 36 + count * 2, true);
  text(8, "WAVEfmt ");
  out.setUint32(16, 16, true);
  out.setUint16(20, 1, true);
  out.setUint16(22, 1, true);
  out.setUint32(24, rate, true);
  out.setUint32(28, rate * 2, true);
  out.setUint16(32, 2, true);
  out.setUint16(34, 16, true);
  text(36, "data");
  out.setUint32(40, count * 2, true);
  let at = 44;
  for (const chunk of chunks)
    for (const x of chunk) {
      out.setInt16(at, Math.round(Math.max(-1, Math.min(1, x)) * 32767), true);
      at += 2;
    }
  return new Blob([out.buffer], { type: "audio/wav" });
}

async function openMic(): Promise<PageCapture> {
  const stream = await navigator.mediaDevices.getUserMedia({
    audio: { echoCancellation: true, noiseSuppression: true, channelCount: 1 },
  });
  const context = new AudioContext();
  const analyser = context.createAnalyser();
  analyser.fftSize = ANALYSER_WINDOW;
  const source = context.createMediaStreamSource(stream);
  source.connect(analyser);
  // The tap writes nothing to its output: it runs only when connected on to the destination.
  const tap = context.createScriptProcessor(TAP_WINDOW, 1, 1);
  let kept: Float32Array[] | null = null;
  tap.onaudioprocess = (e) => kept?.push(e.inputBuffer.getChannelData(0).slice());
  source.connect(tap);
  tap.connect(context.destination);
  const window = new Float32Array(ANALYSER_WINDOW);
  return {
    stream,
    rate: context.sampleRate,
    keep: (into) => void (kept = into),
    read() {
      analyser.getFloatTimeDomainData(window);
      let sum = 0;
      let peak = 0;
      for (const x of window) {
        sum += x * x;
        peak = Math.max(peak, Math.abs(x));
      }
      return { rms: Math.sqrt(sum / window.length), peak };
    },
    stop() {
      kept = null;
      tap.onaudioprocess = null;
      stream.getTracks().forEach((t) => t.stop());
      void context.close().catch(() => undefined);
    },
  };
}

// The engine's media recorder when it takes a format; the kept samples as WAV when it has none
// or its recording came out empty.
function record(capture: Capture, onData: (piece: Blob) => void, onStop: () => void) {
  const page = capture as PageCapture;
  const samples: Float32Array[] = [];
  page.keep(samples);
  let bytes = 0;
  const fallback = () => {
    page.keep(null);
    if (bytes === 0) onData(wavBlob(samples, page.rate));
    onStop();
  };
  const mime = typeof MediaRecorder === "undefined" ? "" : pickRecorderMime((t) => MediaRecorder.isTypeSupported(t));
  let recorder: MediaRecorder | null = null;
  try {
    if (mime) recorder = new MediaRecorder(page.stream, { mimeType: mime });
    recorder?.start(250);
  } catch {
    recorder = null;
  }
  if (!recorder) return { type: "audio/wav", stop: () => void setTimeout(fallback, 0) };
  recorder.ondataavailable = (e) => {
    if (e.data.size === 0) return;
    bytes += e.data.size;
    onData(e.data);
  };
  recorder.onstop = fallback;
  const started = recorder;
  return {
    type: started.mimeType || mime,
    stop: () => (started.state !== "inactive" ? started.stop() : void setTimeout(fallback, 0)),
  };
}

export function pageRecorderDeps(session: RecorderDeps["session"] & Partial<VoiceSession>): RecorderDeps {
  return {
    session,
    supported: recordingSupported,
    openMic,
    record,
    analyse: (blob) => analyseBlob(blob),
    now: () => performance.now(),
    every: (ms, tick) => {
      const id = setInterval(tick, ms);
      return () => clearInterval(id);
    },
    makeUrl: (blob) => URL.createObjectURL(blob),
    freeUrl: (url) => URL.revokeObjectURL(url),
    today: () => formatDate(Date.now()),
  };
}
