import { useEffect, useRef, useState } from "react";
import { Button, Notice } from "./controls";

export function Tips({ title, tips }: { title?: string; tips: string[] }) {
  return (
    <div className="space-y-1">
      {title && <p className="font-head text-caption text-muted">{title}</p>}
      <ul className="list-disc space-y-0.5 ps-5 text-body text-ink-2">
        {tips.map((t) => (
          <li key={t}>{t}</li>
        ))}
      </ul>
    </div>
  );
}

type Which = "before" | "after";

// Two recordings side by side; starting one stops the other and plays from the start.
export function BeforeAfterPlayer({
  beforeUrl,
  afterUrl,
  labels,
  disabled,
}: {
  beforeUrl: string;
  afterUrl?: string | null;
  labels: { before: string; after: string; play: string; pause: string };
  disabled?: boolean;
}) {
  const audio = useRef<Record<Which, HTMLAudioElement | null>>({ before: null, after: null });
  const [playing, setPlaying] = useState<Which | null>(null);
  const stopAll = () => {
    for (const a of Object.values(audio.current)) {
      a?.pause();
      if (a) a.currentTime = 0;
    }
    setPlaying(null);
  };
  useEffect(() => stopAll, []);
  useEffect(() => stopAll(), [beforeUrl, afterUrl, disabled]);
  const toggle = (which: Which) => {
    const was = playing;
    stopAll();
    if (was === which) return;
    const a = audio.current[which];
    if (!a) return;
    a.currentTime = 0;
    void a.play().then(
      () => setPlaying(which),
      () => setPlaying(null),
    );
  };
  const buttons: Which[] = afterUrl ? ["before", "after"] : ["before"];
  return (
    <div className="flex gap-2">
      <audio
        ref={(el) => void (audio.current.before = el)}
        src={beforeUrl}
        onEnded={() => setPlaying(null)}
        preload="auto"
      />
      {afterUrl && (
        <audio
          ref={(el) => void (audio.current.after = el)}
          src={afterUrl}
          onEnded={() => setPlaying(null)}
          preload="auto"
        />
      )}
      {buttons.map((w) => (
        <Button
          key={w}
          variant="secondary"
          size="sm"
          disabled={disabled}
          onClick={() => toggle(w)}
          aria-pressed={playing === w}
        >
          {afterUrl
            ? `${playing === w ? labels.pause : labels.play} · ${labels[w]}`
            : playing === w
              ? labels.pause
              : labels.play}
        </Button>
      ))}
    </div>
  );
}

export type RecordingIssue = "noisy" | "echo" | "clipping" | "too_quiet" | "too_short";
export type RecordingQuality = { grade: "good" | "fair" | "poor"; issues: RecordingIssue[] };

export function QualityIssues({
  quality,
  copy,
  onRerecord,
}: {
  quality: RecordingQuality;
  copy: {
    good: string;
    fair: string;
    poor: string;
    canContinue: string;
    rerecord: string;
    issues: Record<RecordingIssue, string>;
  };
  onRerecord?: () => void;
}) {
  if (quality.grade === "good") return <Notice variant="success">{copy.good}</Notice>;
  if (quality.grade === "fair") return <Notice variant="info">{copy.fair}</Notice>;
  return (
    <Notice variant="warning" title={copy.poor}>
      <ul className="mt-1 list-disc ps-5">
        {quality.issues.map((i) => (
          <li key={i}>{copy.issues[i]}</li>
        ))}
      </ul>
      <div className="mt-2 flex items-center gap-3">
        {onRerecord && (
          <Button size="sm" onClick={onRerecord}>
            {copy.rerecord}
          </Button>
        )}
        <span className="text-caption">{copy.canContinue}</span>
      </div>
    </Notice>
  );
}
