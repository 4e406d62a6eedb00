// Where a request to open the settings lands: the avatar picker, or the settings panel, maybe
// scrolled to one section.
export const SETTINGS_FOCUS_KEY = "vq-settings-focus";
// Lets the panel open and lay out before it scrolls.
export const FOCUS_SCROLL_DELAY_MS = 450;

const SECTION_OF_TARGET = new Map([["mic", "vq-mic"]]);

export type SettingsFocus = { kind: "avatar" } | { kind: "panel"; scrollTo: string | null };

// `stored` is the one-shot value another window left under SETTINGS_FOCUS_KEY.
export function settingsFocusOf(target: string | undefined, stored: string | null): SettingsFocus {
  if (target === "avatar" || stored === "avatar") return { kind: "avatar" };
  return { kind: "panel", scrollTo: (target !== undefined && SECTION_OF_TARGET.get(target)) || null };
}

// Reads and removes the one-shot value; storage that refuses access counts as empty.
export function takeStoredFocus(storage: Pick<Storage, "getItem" | "removeItem">): string | null {
  try {
    const value = storage.getItem(SETTINGS_FOCUS_KEY);
    if (value !== null) storage.removeItem(SETTINGS_FOCUS_KEY);
    return value;
  } catch {
    return null;
  }
}
