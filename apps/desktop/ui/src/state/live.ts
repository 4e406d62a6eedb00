import type { Direction, EngineView, LiveLine, PartialLine } from "./types";

export const LIVE_CLOSING_MS = 1_200;

export type PartialLines = Record<Direction, PartialLine>;

// The line being spoken right now: the direction with a partial, the one changed last when
// both have one ("out" on a tie). Closing once it has stood still long enough that the
// sentence is probably over.
export function deriveLive(
  view: Pick<EngineView, "partials" | "sessions">,
  inShell: boolean,
  now: number,
): LiveLine | null {
  const { out, in: inn } = view.partials;
  const outLive = out.text.trim() !== "";
  const inLive = inn.text.trim() !== "";
  if (!outLive && !inLive) return null;
  const dir: Direction = outLive && (!inLive || out.changedAt >= inn.changedAt) ? "out" : "in";
  const partial = view.partials[dir];
  const src = view.sessions[dir]?.src;
  return {
    key: `live-${dir}`,
    self: dir === "out",
    name: "",
    srcLang: typeof src === "string" && src ? src : dir === "out" ? "pt" : "en",
    text: partial.text,
    closing: inShell && now - partial.changedAt >= LIVE_CLOSING_MS,
  };
}
