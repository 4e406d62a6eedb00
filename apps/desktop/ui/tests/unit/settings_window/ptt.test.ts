import { describe, expect, it } from "vitest";
import {
  formatSeconds1,
  keyNameOf,
  KeyRecorder,
  recordKeyDown,
  recordKeyUp,
  sortKeys,
  type KeyPress,
} from "../../../src/pages/settings/ptt";

const K: Record<string, KeyPress> = {
  ctrl: { key: "Control", code: "ControlLeft" },
  shift: { key: "Shift", code: "ShiftLeft" },
  alt: { key: "Alt", code: "AltLeft" },
  space: { key: " ", code: "Space" },
  esc: { key: "Escape", code: "Escape" },
  media: { key: "MediaPlayPause", code: "MediaPlayPause" },
};

describe("keyNameOf", () => {
  it.each<[KeyPress, string | null]>([
    [K.ctrl, "Ctrl"],
    [{ key: "AltGraph", code: "AltRight" }, "Alt"],
    [{ key: "Meta", code: "MetaLeft" }, "Win"],
    [{ key: "OS", code: "OSLeft" }, "Win"],
    [K.space, "Space"],
    [K.esc, "Esc"],
    [{ key: "ArrowLeft", code: "ArrowLeft" }, "Left"],
    [{ key: "PageDown", code: "PageDown" }, "PageDown"],
    [{ key: "é", code: "KeyQ" }, "Q"],
    [{ key: "!", code: "Digit1" }, "1"],
    [{ key: "End", code: "Numpad1" }, "End"],
    [{ key: "7", code: "Numpad7" }, "Kp7"],
    [{ key: "F13", code: "F13" }, "F13"],
    [{ key: "F25", code: "F25" }, null],
    [K.media, null],
    [{ key: "Unidentified", code: "" }, null],
  ])("%j -> %s", (press, name) => expect(keyNameOf(press)).toBe(name));
});

describe("sortKeys", () => {
  it.each([
    [
      ["Space", "Shift", "Ctrl"],
      ["Ctrl", "Shift", "Space"],
    ],
    [
      ["B", "Win", "A", "Alt", "Ctrl", "A"],
      ["Ctrl", "Alt", "Win", "A", "B"],
    ],
    [
      ["F2", "Kp1", "Esc"],
      ["Esc", "F2", "Kp1"],
    ],
  ])("%j", (keys, sorted) => expect(sortKeys(keys, "en")).toEqual(sorted));
});

// One recording: a script of key events, and what the field ends with.
function record(script: ["down" | "up", KeyPress][]) {
  const recorder = new KeyRecorder();
  for (const [way, press] of script) {
    const step = way === "down" ? recordKeyDown(recorder, press) : recordKeyUp(recorder, press);
    if (step.kind !== "continue") return step;
  }
  return { kind: "continue", shown: recorder.current() };
}

describe("recording a combination", () => {
  it.each([
    [
      "space released first",
      [
        ["down", K.ctrl],
        ["down", K.shift],
        ["down", K.space],
        ["up", K.space],
      ],
      { kind: "done", keys: ["Ctrl", "Shift", "Space"] },
    ],
    ["escape first cancels", [["down", K.esc]], { kind: "cancel" }],
    [
      "ctrl then escape",
      [
        ["down", K.ctrl],
        ["down", K.esc],
        ["up", K.esc],
      ],
      { kind: "done", keys: ["Ctrl", "Esc"] },
    ],
    [
      "a media key alone records nothing",
      [
        ["down", K.media],
        ["up", K.media],
      ],
      { kind: "continue", shown: [] },
    ],
    [
      "a media key among others is left out",
      [
        ["down", K.alt],
        ["down", K.media],
        ["up", K.media],
      ],
      { kind: "done", keys: ["Alt"] },
    ],
    [
      "keys let go earlier still count",
      [
        ["down", K.ctrl],
        ["down", K.alt],
        ["up", K.alt],
      ],
      { kind: "done", keys: ["Ctrl", "Alt"] },
    ],
  ] as const)("%s", (_name, script, outcome) => {
    expect(record(script as unknown as ["down" | "up", KeyPress][])).toEqual(outcome);
  });
});

describe("formatSeconds1", () => {
  it.each([
    [1500, "en-US", "1.5 s"],
    [1500, "pt-BR", "1,5 s"],
    [1500, "de", "1,5 s"],
    [3000, "en-US", "3.0 s"],
    [100, "fr", "0,1 s"],
  ])("%d ms in %s", (ms, locale, text) => expect(formatSeconds1(ms, locale)).toBe(text));
});
