// Plain rules of the settings window and its body.
import { translate, type TextParams } from "../../i18n/translate";

const UNIT_SEPARATOR = "\u001f";

// A device warning is a text key, optionally with one parameter after the unit separator;
// anything that is not a "warn." key is already a text.
export function warningText(entry: string, lookup: (key: string, params?: TextParams) => string = translate): string {
  const at = entry.indexOf(UNIT_SEPARATOR);
  const key = at < 0 ? entry : entry.slice(0, at);
  const param = at < 0 ? "" : entry.slice(at + 1);
  return key.startsWith("warn.") ? lookup(key, { name: param, error: param }) : entry;
}

export type EscapePress = { key: string; defaultPrevented: boolean; targetTag?: string };

// Escape hides the window unless a control used it first: the key recorder cancels its
// default, and a select closes its own list with it.
export function escapeHides(press: EscapePress): boolean {
  return press.key === "Escape" && !press.defaultPrevented && press.targetTag?.toUpperCase() !== "SELECT";
}

export const DEVICE_POLL_MS = 2000;

// The choices of the meeting reminder, in minutes before the start; 0 is off.
export const REMINDER_CHOICES = [0, 1, 5, 10] as const;

// The value the island looks for in "vq-island-pop" to start its tour.
export const tourRequest = (now: number) => `tour:${now}`;
export const ISLAND_POP_KEY = "vq-island-pop";
