import { describe, expect, it } from "vitest";
import { translateFor } from "../../../src/i18n/translate";
import {
  cableInstallError,
  callCaptureChoices,
  devicesInUse,
  driverFailText,
  driverMode,
  virtualMicLabel,
  virtualMicPresent,
  virtualMicReady,
  wiringText,
} from "../../../src/pages/settings/audio";

const en = (key: string, params?: Record<string, unknown>) => translateFor("en-US", key, params);
const US = "\u001f";

describe("virtualMicPresent", () => {
  it.each([
    ["CABLE Input (VB-Audio Virtual Cable)", true],
    ["CABLE Input (2- VB-Audio Virtual Cable)", true],
    ["2- CABLE Input (VB-Audio Virtual Cable)", true],
    ["  cable input  ", true],
    ["Tolvera Phone", true],
    ["CABLE Output (VB-Audio Virtual Cable)", false],
    ["VoiceMeeter Input (VB-Audio VoiceMeeter VAIO)", false],
    ["Speakers (Realtek)", false],
  ])("an output %j -> %s", (name, present) => {
    expect(virtualMicPresent([{ name: "Headphones" }, { name }], false)).toBe(present);
  });

  it("counts an installed own driver whatever the outputs", () => {
    expect(virtualMicPresent([], true)).toBe(true);
    expect(virtualMicPresent(undefined, false)).toBe(false);
  });
});

describe("virtualMicReady", () => {
  const named = [{ name: "Tolvera Phone" }, { name: "CABLE Input (VB-Audio Virtual Cable)" }];
  it.each([
    [
      "Linux follows native code's status, not the outputs' names",
      { platform: "linux", micReady: false },
      "",
      named,
      false,
    ],
    ["Linux ready by the status alone", { platform: "linux", micReady: true }, "", [], true],
    ["Linux before any status is not ready", null, "linux", named, false],
    ["elsewhere the outputs decide", { platform: "windows", micReady: false }, "", named, true],
    ["elsewhere without the cable", null, "windows", [{ name: "Speakers" }], false],
  ])("%s", (_, status, platform, outputs, ready) => {
    expect(virtualMicReady(status, platform, outputs, false)).toBe(ready);
  });
});

describe("virtualMicLabel", () => {
  it.each([
    ["no status yet on Linux: what the install makes there", null, "linux", "Tolvera Microfone"],
    ["no status yet elsewhere: the cable's capture end", null, "windows", "CABLE Output"],
    ["a status without a label names its own platform's", { platform: "linux", micLabel: "" }, "", "Tolvera Microfone"],
    ["native code's label wins", { platform: "linux", micLabel: "CABLE Output" }, "linux", "CABLE Output"],
    [
      "native code's label on Windows",
      { platform: "windows", micLabel: "Tolvera Microfone" },
      "windows",
      "Tolvera Microfone",
    ],
  ])("%s", (_, status, platform, label) => {
    expect(virtualMicLabel(status, platform)).toBe(label);
  });
});

describe("install refusal texts", () => {
  it.each([
    [`download${US}V-VB02`, `${en("vmic.fail.download")} · V-VB02`],
    ["denied", en("vmic.fail.denied")],
    [`weird${US}V-VB09`, en("audio.cable.install.failed", { error: `weird${US}V-VB09` })],
    ["", en("audio.cable.install.failed", { error: en("audio.cable.install.noDriver") })],
  ])("cable %j", (error, shown) => expect(cableInstallError(error, en)).toBe(shown));

  it.each([
    ["could not: translation_on", en("vmic.driverFail.busy")],
    [`notLoaded${US}V-DR04`, `${en("vmic.driverFail.notLoaded")} · V-DR04`],
    [`unsupported${US}V-DR06`, `${en("vmic.driverFail.unsupported")} · V-DR06`],
    ["something else", en("vmic.driverFail.failed")],
  ])("driver %j", (error, shown) => expect(driverFailText(error, en)).toBe(shown));
});

describe("driverMode", () => {
  it.each([
    [null, "vbcable"],
    [{ driverInfo: { supported: false, installed: false } }, "vbcable"],
    [{ driver: true, driverInfo: { supported: true, installed: true, compatible: true, version: "1.0" } }, "installed"],
    [{ driverInfo: { supported: true, installed: false, needsApproval: true } }, "approval"],
    [{ driverInfo: { supported: true, installed: true, bundledVersion: "1.1" } }, "install"],
    [{ driverInfo: { supported: true, installed: false } }, "vbcable"],
  ])("%j -> %s", (status, kind) => expect(driverMode(status).kind).toBe(kind));

  it("offers the bundled version as the update of an installed driver", () => {
    const info = { supported: true, installed: true, compatible: true, version: "1.0" };
    expect(
      driverMode({ driver: true, driverInfo: { ...info, updateAvailable: true, bundledVersion: "1.1" } }),
    ).toMatchObject({ kind: "installed", update: "1.1" });
  });
});

describe("devicesInUse", () => {
  const report = { systemMic: "USB Mic", systemPhones: "USB Phones", defaultInput: "x", defaultOutput: "y" };
  it("takes the run's devices only while it runs, then the report's", () => {
    const status = { micInUse: "Run Mic", phonesInUse: "Run Phones", defaultInput: "S In", defaultOutput: "S Out" };
    expect(devicesInUse(report, { ...status, status: "running" })).toEqual({ mic: "Run Mic", phones: "Run Phones" });
    expect(devicesInUse(report, { ...status, status: "idle" })).toEqual({ mic: "USB Mic", phones: "USB Phones" });
    expect(devicesInUse(null, { ...status, status: "idle" })).toEqual({ mic: "S In", phones: "S Out" });
    expect(devicesInUse({ defaultInput: "R In" }, {})).toEqual({ mic: "R In", phones: "" });
  });
});

describe("call capture choices", () => {
  const report = {
    inputs: [{ name: "Headset Mic" }, { name: "CABLE Output (VB-Audio Virtual Cable)" }],
    outputs: [
      { name: "Speakers" },
      { name: "CABLE Input (VB-Audio Virtual Cable)" },
      { name: "VoiceMeeter Input (VB-Audio VoiceMeeter VAIO)" },
    ],
    loopbackSupported: true,
  };

  it("lists the headphones, real outputs as loopbacks, the own speaker, then real inputs", () => {
    const { options, value } = callCaptureChoices(report, "", true, en);
    expect(options.map((o) => o.value)).toEqual([
      "",
      "loopback:Speakers",
      "loopback:VoiceMeeter Input (VB-Audio VoiceMeeter VAIO)",
      "tolvera:speaker",
      "Headset Mic",
    ]);
    expect(value).toBe("");
  });

  it.each([
    ["loopback:CABLE Input (VB-Audio Virtual Cable)", ""],
    ["CABLE Output (VB-Audio Virtual Cable)", ""],
    ["tolvera:speaker", "tolvera:speaker"],
    ["loopback:Speakers", "loopback:Speakers"],
  ])("stored %j shows as %j", (stored, shown) => {
    expect(callCaptureChoices(report, stored, true, en).value).toBe(shown);
  });

  it("keeps a device that went away, marked missing, instead of choosing another", () => {
    const { options, value } = callCaptureChoices(report, "loopback:USB Dock", false, en);
    expect(value).toBe("loopback:USB Dock");
    expect(options[0]).toMatchObject({
      value: "loopback:USB Dock",
      missing: true,
      label: en("audio.loopback", { name: "USB Dock" }),
    });
  });

  it("disables loopbacks the system cannot capture", () => {
    const { options } = callCaptureChoices({ ...report, loopbackSupported: false }, "", false, en);
    expect(options.filter((o) => o.disabled).map((o) => o.value)).toEqual([
      "loopback:Speakers",
      "loopback:VoiceMeeter Input (VB-Audio VoiceMeeter VAIO)",
    ]);
  });
});

describe("wiringText", () => {
  it("fills the detail and appends the second key; other lines stay as they are", () => {
    const line = wiringText(`wire.mic${US}USB Mic${US}wire.ok`, (k, p) => (p ? `${k}(${String(p.detail)})` : k));
    expect(line).toBe("wire.mic(USB Mic) [wire.ok]");
    expect(wiringText("plain line", en)).toBe("plain line");
  });
});
