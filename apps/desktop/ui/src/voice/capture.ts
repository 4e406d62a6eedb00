// The page's own microphone for the recorder: capture with echo cancellation and noise
// suppression, an analyser for the level, and the media recorder in the first format it takes.
import type { VoiceSession } from "./account";
import { analyseBlob } from "./quality";
import { pickRecorderMime, type Capture, type RecorderDeps } from "./recorder";

const ANALYSER_WINDOW = 1024;

export function recordingSupported(): boolean {
  return (
    typeof navigator !== "undefined" &&
    !!navigator.mediaDevices?.getUserMedia &&
    typeof MediaRecorder !== "undefined" &&
    typeof AudioContext !== "undefined"
  );
}

type PageCapture = Capture & { stream: MediaStream };

async function openMic(): Promise<PageCapture> {
  const stream = await navigator.mediaDevices.getUserMedia({
    audio: { echoCancellation: true, noiseSuppression: true, channelCount: 1 },
  });
  const context = new AudioContext();
  const analyser = context.createAnalyser();
  analyser.fftSize = ANALYSER_WINDOW;
  context.createMediaStreamSource(stream).connect(analyser);
  const window = new Float32Array(ANALYSER_WINDOW);
  return {
    stream,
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
      stream.getTracks().forEach((t) => t.stop());
      void context.close().catch(() => undefined);
    },
  };
}

function record(capture: Capture, onData: (piece: Blob) => void, onStop: () => void) {
  const mime = pickRecorderMime((t) => MediaRecorder.isTypeSupported(t));
  const recorder = new MediaRecorder((capture as PageCapture).stream, mime ? { mimeType: mime } : undefined);
  recorder.ondataavailable = (e) => e.data.size > 0 && onData(e.data);
  recorder.onstop = onStop;
  recorder.start(250);
  return {
    type: recorder.mimeType || mime,
    stop: () => recorder.state !== "inactive" && recorder.stop(),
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
    today: () => new Date().toLocaleDateString(),
  };
}
