import { describe, expect, it } from "vitest";
import { readEventPayload, readMeetingCaption, readServerMessage } from "../../../src/state/messages";

describe("server messages", () => {
  it.each<[string, unknown, object]>([
    [
      "a sentence with every field",
      {
        type: "sentence",
        seq: 4,
        src: "olá",
        dst: "hello",
        src_lang: "pt",
        reason: "pause",
        latency: { mt: 120, x: "no" },
        mt_pending: true,
      },
      {
        type: "sentence",
        seq: 4,
        src: "olá",
        dst: "hello",
        srcLang: "pt",
        reason: "pause",
        latency: { mt: 120 },
        mtPending: true,
      },
    ],
    ['a number under "sequence"', { type: "audio_start", sequence: 7 }, { type: "audio_start", seq: 7 }],
    ['"seq" before "sequence"', { type: "audio_start", seq: 2, sequence: 7 }, { type: "audio_start", seq: 2 }],
    [
      "a seq that is no finite number",
      { type: "audio_start", seq: "3", sequence: Infinity },
      { type: "audio_start", seq: null },
    ],
    [
      "a sentence of wrong kinds",
      { type: "sentence", src: 1, dst: null, mt_pending: "yes" },
      { type: "sentence", seq: null, src: "", dst: "", srcLang: "", reason: "", latency: {}, mtPending: false },
    ],
    [
      "an audio end whose duration is no number",
      { type: "audio_end", seq: 1, duration_s: "2" },
      { type: "audio_end", seq: 1, durationS: 0, latency: {} },
    ],
    [
      'a caption\'s source under "source"',
      { type: "caption", seq: 1, speaker: "u2", text: "hi", source: "oi", final: true },
      {
        type: "caption",
        seq: 1,
        speaker: "u2",
        displayName: "",
        srcLang: "",
        lang: "",
        text: "hi",
        src: "oi",
        final: true,
        self: false,
      },
    ],
    [
      "a caption without a speaker",
      { type: "caption", speaker: 5, src: "a", source: "b" },
      {
        type: "caption",
        seq: null,
        speaker: null,
        displayName: "",
        srcLang: "",
        lang: "",
        text: "",
        src: "a",
        final: false,
        self: false,
      },
    ],
    [
      "a caption translation: its own text and the others",
      { type: "caption_tr", seq: 3, lang: "en", text: "hi", translations: { de: "hallo", fr: " ", es: 1 } },
      { type: "caption_tr", seq: 3, speaker: "", srcLang: "", src: "", translations: { en: "hi", de: "hallo" } },
    ],
    [
      "a roster: unnamed people dropped, listeners never negative",
      {
        type: "roster",
        participants: [
          {
            participant_id: "a",
            display_name: "Ana",
            role: "listener",
            speaks: "pt",
            voice_state: "ready",
            owner: true,
          },
          { display_name: "x" },
        ],
        langs: ["pt", 2],
        listeners: -3,
      },
      {
        type: "roster",
        participants: [
          {
            id: "a",
            displayName: "Ana",
            role: "listener",
            speaks: "pt",
            hears: "",
            owner: true,
            speaking: false,
            muted: false,
            agent: false,
            voiceState: "ready",
          },
        ],
        langs: ["pt"],
        listeners: 0,
      },
    ],
    [
      "a room's roster: languages from the names when not given",
      { type: "room", names: [{ name: "Ana", lang: "PT" }, 3], listeners: 2.7, visibility: "secret" },
      { type: "room", roster: { listeners: 2, langs: ["pt"], names: [{ name: "Ana", lang: "pt" }], visibility: "" } },
    ],
    [
      "stats: only numeric charges add up",
      { type: "stats", tts_chars: 40, billing: { charged_s: { a: 30, b: 12.5, c: "9" } } },
      { type: "stats", ttsChars: 40, chargedS: 42.5 },
    ],
    [
      "an error: absent fields stay absent",
      { type: "error", code: 404 },
      { type: "error", seq: null, stage: null, message: null, code: "404" },
    ],
    [
      "a status: stage, engines and one engine",
      { type: "status", stage: "text_ready", engines: { stt: "ready", mt: "bad" }, engine: "voice", state: "down" },
      { type: "status", readiness: { stage: "text_ready", engines: { stt: "ready", voice: "down" } } },
    ],
    [
      "a status saying the voice warms",
      { type: "status", voice: "warming" },
      { type: "status", readiness: { engines: {} }, voice: "warming" },
    ],
    [
      "any message's tts_ready, where the server puts it",
      { type: "hello", server: { features: { tts_ready: true } } },
      { type: "other", name: "hello", voice: "ready" },
    ],
    [
      "a ticket: the voice's state and a valid speaker filter",
      { type: "ticket", voice: { state: "preparing" }, speaker_filter: { shown: true, on: false, mode: "drop" } },
      {
        type: "ticket",
        voiceState: "preparing",
        speakerFilter: { shown: true, on: false, enrolled: false, mode: "drop" },
      },
    ],
    [
      "a ticket with a broken speaker filter",
      { type: "ticket", speaker_filter: { shown: "yes" } },
      { type: "ticket", voiceState: "", speakerFilter: null },
    ],
    [
      "a voice state: negative seconds read as none",
      { type: "voice_state", participant: "a", state: "capturing", progress_s: -1, need_s: 30 },
      { type: "voice_state", participant: "a", state: "capturing", progressS: 0, needS: 30 },
    ],
    [
      "speaking without a person",
      { type: "speaking", participant_id: 1, speaking: "yes" },
      { type: "speaking", participantId: null, speaking: false },
    ],
    ["a room's ready: who pays", { type: "ready", billing: { payer: "host" } }, { type: "ready", payer: "host" }],
    ["a kind named after an object member", { type: "toString" }, { type: "other", name: "toString" }],
    ["no object at all", "sentence", { type: "other", name: "" }],
  ])("%s", (_name, raw, expected) => {
    expect(readServerMessage(raw)).toEqual(expected);
  });

  it.each<[string, unknown, object | null]>([
    [
      "a payload with its direction",
      { direction: "out", event: { type: "partial", text: "ol" } },
      { direction: "out", message: { type: "partial", text: "ol" } },
    ],
    ["a payload without a direction", { event: { type: "bye" } }, { direction: "", message: { type: "bye" } }],
    ["a payload whose event is no object", { direction: "in", event: "bye" }, null],
    ["no payload", null, null],
  ])("reads %s", (_name, payload, expected) => {
    expect(readEventPayload(payload)).toEqual(expected);
  });

  it.each<[string, unknown, object | null]>([
    [
      "a meeting caption",
      { seq: 3, self: true, lang: "en", name: "Ana", srcLang: "pt", src: "oi", text: "hi" },
      { seq: 3, self: true, lang: "en", name: "Ana", srcLang: "pt", src: "oi", text: "hi" },
    ],
    [
      "a meeting caption of wrong kinds",
      { seq: 0, self: "yes", text: 5 },
      { seq: 0, self: false, lang: "", name: "", srcLang: "", src: "", text: "" },
    ],
    ["a meeting caption without a number", { seq: "3", text: "hi" }, null],
    ["no meeting caption", undefined, null],
  ])("reads %s", (_name, payload, expected) => {
    expect(readMeetingCaption(payload)).toEqual(expected);
  });
});
