import { describe, expect, it } from "vitest";
import {
  SETTINGS_FOCUS_KEY,
  settingsFocusOf,
  takeStoredFocus,
  type SettingsFocus,
} from "../../../src/pages/island/settingsFocus";

describe("settings focus", () => {
  const panel = (scrollTo: string | null): SettingsFocus => ({ kind: "panel", scrollTo });
  it.each<[string | undefined, string | null, SettingsFocus]>([
    [undefined, null, panel(null)],
    ["mic", null, panel("vq-mic")],
    ["avatar", null, { kind: "avatar" }],
    // Another window's one-shot request wins over the panel, whatever the target.
    [undefined, "avatar", { kind: "avatar" }],
    ["mic", "avatar", { kind: "avatar" }],
    // Only the avatar is a stored request; targets without a section just open the panel.
    [undefined, "mic", panel(null)],
    ["camera", null, panel(null)],
    ["toString", null, panel(null)],
  ])("target %s with %s stored", (target, stored, want) => {
    expect(settingsFocusOf(target, stored)).toEqual(want);
  });

  it("takes the stored value once and treats refused storage as empty", () => {
    const store = new Map([
      [SETTINGS_FOCUS_KEY, "avatar"],
      ["other", "x"],
    ]);
    const storage = { getItem: (k: string) => store.get(k) ?? null, removeItem: (k: string) => void store.delete(k) };
    expect(takeStoredFocus(storage)).toBe("avatar");
    expect(takeStoredFocus(storage)).toBeNull();
    expect(store.get("other")).toBe("x");
    const refusing = {
      getItem: (): string | null => {
        throw new Error("denied");
      },
      removeItem: () => undefined,
    };
    expect(takeStoredFocus(refusing)).toBeNull();
  });
});
