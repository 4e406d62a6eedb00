// A few bars that follow the microphone level; grey and flat while nobody speaks.
import { memo } from "react";
import { levelOf, waveBars, waveQuiet } from "./wave";

// Memoised: the island renders again for every caption, the wave only when the level moves.
export const LevelWave = memo(function LevelWave({
  db,
  voice,
  partial,
  bars,
  height = 14,
}: {
  db: number;
  voice: boolean;
  partial: boolean;
  bars: number;
  height?: number;
}) {
  const quiet = waveQuiet({ db, voice, partial });
  const heights = waveBars(levelOf(db), bars, quiet);
  return (
    <span
      data-level-wave={quiet ? "quiet" : "voice"}
      aria-hidden
      className="flex items-center gap-[2px]"
      style={{ height }}
    >
      {heights.map((h, i) => (
        <span
          key={i}
          data-bar={h}
          className={`w-[3px] rounded-pill transition-[height] duration-100 ${quiet ? "bg-control-off" : "bg-current"}`}
          style={{ height: Math.max(2, Math.round(h * height)) }}
        />
      ))}
    </span>
  );
});
