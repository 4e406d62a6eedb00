import { describe, expect, it } from "vitest";
import { codeStep, type CodeAction, type CodeState } from "../../../src/kit/code";
import { segmentedMove } from "../../../src/kit/keys";

describe("segmented keys", () => {
  const disabled = [false, true, false, false, true];
  it.each<[string, number, number | undefined]>([
    ["ArrowRight", 0, 2],
    ["ArrowDown", 3, 0],
    ["ArrowLeft", 0, 3],
    ["ArrowUp", 2, 0],
    ["Home", 3, 0],
    ["End", 0, 3],
    ["Enter", 0, undefined],
  ])("%s from %i goes to %s", (key, from, to) => {
    expect(segmentedMove(key, from, disabled)).toBe(to);
  });

  it("has nowhere to go when everything is disabled", () => {
    expect(segmentedMove("ArrowRight", 0, [true, true])).toBeUndefined();
  });
});

describe("code form", () => {
  function play(actions: CodeAction[], length = 8) {
    let state: CodeState = { code: "", lastSent: null };
    const sent: string[] = [];
    for (const a of actions) {
      const r = codeStep(state, a, length);
      state = r.state;
      if (r.verify) sent.push(r.verify);
    }
    return { sent, code: state.code };
  }

  it.each<[string, CodeAction[], number, string[]]>([
    ["a paste of 6 digits verifies at once", [{ kind: "paste", text: " 123-456 " }], 8, ["123456"]],
    [
      "the same paste again does not resend",
      [
        { kind: "paste", text: "123456" },
        { kind: "paste", text: "123456" },
      ],
      8,
      ["123456"],
    ],
    ["typing 6 of 8 waits", [{ kind: "type", text: "123456" }], 8, []],
    ["typing to full verifies", [{ kind: "type", text: "12345678" }], 8, ["12345678"]],
    [
      "submit from 6 digits",
      [{ kind: "type", text: "123456" }, { kind: "submit" }, { kind: "submit" }],
      8,
      ["123456", "123456"],
    ],
    ["submit below 6 does nothing", [{ kind: "type", text: "12345" }, { kind: "submit" }], 8, []],
    ["a short form submits when full", [{ kind: "type", text: "1234" }], 4, ["1234"]],
    [
      "edited back to the same code is sent again",
      [
        { kind: "type", text: "123456" },
        { kind: "type", text: "12345" },
        { kind: "type", text: "123456" },
      ],
      6,
      ["123456", "123456"],
    ],
    ["a paste of 5 digits waits", [{ kind: "paste", text: "12a345" }], 8, []],
  ])("%s", (_, actions, length, sent) => {
    expect(play(actions, length).sent).toEqual(sent);
  });

  it("keeps digits only, at most the length", () => {
    expect(play([{ kind: "type", text: "1a2b3c4d5e6f7g8h9" }], 8).code).toBe("12345678");
  });
});
