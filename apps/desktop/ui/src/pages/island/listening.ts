// What the push-to-talk view shows while the shortcut is held: the keys in the order people
// say them, the partial being heard as one line, and whether the release tail is running.

const MODIFIER_ORDER = ["ctrl", "alt", "shift", "win"];
export const LISTENING_LINE_MAX = 140;

// Ctrl, Alt, Shift, Win, then the other keys alphabetically.
export function orderPttKeys(keys: readonly unknown[]): string[] {
  const rank = (k: string) => {
    const i = MODIFIER_ORDER.indexOf(k.toLowerCase());
    return i < 0 ? MODIFIER_ORDER.length : i;
  };
  return keys
    .filter((k): k is string => typeof k === "string" && k.trim() !== "")
    .map((k) => k.trim())
    .sort((a, b) => rank(a) - rank(b) || a.localeCompare(b, "en"));
}

// One line of at most `max` characters; a longer text ends in "…".
export function oneLine(text: string, max = LISTENING_LINE_MAX): string {
  const flat = text.replace(/\s+/g, " ").trim();
  if (flat.length <= max) return flat;
  return `${flat.slice(0, max - 1).trimEnd()}…`;
}

export type ListeningModel = { keys: string[]; line: string; finishing: boolean };

export function listeningModel(x: { keys: unknown; partial: string; latched: boolean; tail: boolean }): ListeningModel {
  return {
    keys: orderPttKeys(Array.isArray(x.keys) ? x.keys : []),
    line: oneLine(x.partial ?? ""),
    finishing: x.tail && !x.latched,
  };
}
