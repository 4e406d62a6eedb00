// Push-to-talk keys as the native hook expects their names, and the recorder that collects a
// combination from key events.

export type KeyPress = { key: string; code: string };

const BY_KEY: Record<string, string> = {
  Control: "Ctrl",
  Alt: "Alt",
  AltGraph: "Alt",
  Shift: "Shift",
  Meta: "Win",
  OS: "Win",
  " ": "Space",
  Spacebar: "Space",
  Enter: "Enter",
  Tab: "Tab",
  Escape: "Esc",
  Backspace: "Backspace",
  CapsLock: "CapsLock",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
  Home: "Home",
  End: "End",
  PageUp: "PageUp",
  PageDown: "PageDown",
  Insert: "Insert",
  Delete: "Delete",
};

// The stored name of a key, or null for a key the hook cannot watch (media keys and the like).
export function keyNameOf(press: KeyPress): string | null {
  if (Object.prototype.hasOwnProperty.call(BY_KEY, press.key)) return BY_KEY[press.key];
  const letter = /^Key([A-Z])$/.exec(press.code);
  if (letter) return letter[1];
  const digit = /^Digit([0-9])$/.exec(press.code);
  if (digit) return digit[1];
  const pad = /^Numpad([0-9])$/.exec(press.code);
  if (pad) return `Kp${pad[1]}`;
  const fn = /^F([1-9]|1[0-9]|2[0-4])$/;
  if (fn.test(press.key)) return press.key;
  if (fn.test(press.code)) return press.code;
  return null;
}

const MODIFIERS = ["Ctrl", "Alt", "Shift", "Win"];

export function sortKeys(keys: readonly string[], locale?: string): string[] {
  const unique = [...new Set(keys)];
  const mods = MODIFIERS.filter((m) => unique.includes(m));
  const rest = unique.filter((k) => !MODIFIERS.includes(k)).sort((a, b) => a.localeCompare(b, locale));
  return [...mods, ...rest];
}

export class KeyRecorder {
  private held = new Set<string>();
  private seen = new Set<string>();

  keydown(press: KeyPress) {
    const name = keyNameOf(press);
    if (!name) return;
    this.held.add(name);
    this.seen.add(name);
  }

  // Everything pressed since the reset, even keys already let go; nothing when no key was seen.
  keyup(press: KeyPress): string[] | null {
    const name = keyNameOf(press);
    if (name) this.held.delete(name);
    return this.seen.size ? this.current() : null;
  }

  current(): string[] {
    return sortKeys([...this.seen]);
  }

  reset() {
    this.held.clear();
    this.seen.clear();
  }
}

// What one key event does to a recording in progress.
export type RecordStep = { kind: "continue" } | { kind: "cancel" } | { kind: "done"; keys: string[] };

export function recordKeyDown(recorder: KeyRecorder, press: KeyPress): RecordStep {
  if (press.key === "Escape" && recorder.current().length === 0) return { kind: "cancel" };
  recorder.keydown(press);
  return { kind: "continue" };
}

export function recordKeyUp(recorder: KeyRecorder, press: KeyPress): RecordStep {
  const keys = recorder.keyup(press);
  return keys && keys.length ? { kind: "done", keys } : { kind: "continue" };
}

// Milliseconds as seconds with one decimal in the interface locale, e.g. "1,5 s".
export function formatSeconds1(ms: number, locale: string): string {
  const text = new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(ms / 1000);
  return `${text} s`;
}

export const RELEASE_MAX_MS = 3000;
export const RELEASE_STEP_MS = 100;
