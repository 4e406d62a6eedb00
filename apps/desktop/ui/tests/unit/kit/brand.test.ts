import { describe, expect, it } from "vitest";
import { avatarInitials } from "../../../src/kit/initials";
import { accentPalette, brandName, brandVariables, contrast, normaliseHex } from "../../../src/kit/brand";

describe("accent palette", () => {
  it.each<[unknown, string | undefined]>([
    ["abc", "#aabbcc"],
    ["#ABC", "#aabbcc"],
    [" #1A2b3C ", "#1a2b3c"],
    ["#abcd", undefined],
    ["red", undefined],
    [null, undefined],
  ])("normalises %j to %s", (input, hex) => {
    expect(normaliseHex(input)).toBe(hex);
  });

  it("refuses an invalid colour with empty colours", () => {
    expect(accentPalette("zzz")).toMatchObject({ error: "invalid", accent: "", accentInk: "" });
  });

  it.each(["#f00", "#ff6961", "#e0302a", "#ff7f50", "#e91e63"])("refuses %s as looking like danger", (colour) => {
    expect(accentPalette(colour).error).toBe("danger_like");
    expect(brandVariables({ accent: colour })).toEqual({});
  });

  it("keeps white, which already stands out on the surface", () => {
    const p = accentPalette("#fff");
    expect(p).toMatchObject({ input: "#ffffff", accent: "#ffffff", adjusted: false, onAccent: "#0b0b0c", error: null });
  });

  it.each(["#000080", "#1b5e20", "#4365b9", "abc", "#ff8c00"])("lifts %s until every check passes", (colour) => {
    const p = accentPalette(colour);
    expect(p.error).toBeNull();
    expect(contrast(p.accent, "#1c1c1e")).toBeGreaterThanOrEqual(3);
    expect(contrast(p.onAccent, p.accent)).toBeGreaterThanOrEqual(4.5);
    for (const bg of ["#000000", "#1c1c1e", p.accentSoft])
      expect(contrast(p.accentInk, bg)).toBeGreaterThanOrEqual(4.5);
    expect(contrast(p.accentLight, "#ffffff")).toBeGreaterThanOrEqual(4.5);
    expect(p.checks.map((c) => c.pass)).toEqual([true, true, true, true]);
  });

  it("reports the dark navy as adjusted, with its before and after contrast", () => {
    const p = accentPalette("#000080");
    expect(p.adjusted).toBe(true);
    const ui = p.checks.find((c) => c.key === "ui")!;
    expect(ui.before).toBeLessThan(3);
    expect(ui.after).toBeGreaterThanOrEqual(3);
  });

  it("mixes the soft accent from 24 % accent over black", () => {
    expect(accentPalette("#ffffff").accentSoft).toBe("#3d3d3d");
  });

  it("lets a brand's own text colour win", () => {
    expect(brandVariables({ accent: "#4365b9", onAccent: "#FFF" })["--on-accent"]).toBe("#ffffff");
    expect(brandVariables({ name: "x" })).toEqual({});
    expect(brandName({ name: "  " })).toBe("Tolvera");
    expect(brandName({ name: "Acme" })).toBe("Acme");
  });
});

describe("avatar initials", () => {
  it.each<[string | null, boolean, string]>([
    ["john.doe_smith@x.com", false, "JS"],
    ["", false, "?"],
    [null, false, "?"],
    ["@only.domain", false, "?"],
    ["maria", false, "M"],
    ["ana-lúcia souza", true, "A"],
    ["  élodie   -  (bernard) durand ", false, "ÉD"],
    ["42 teams", false, "4T"],
  ])("%j reads %s", (name, single, initials) => {
    expect(avatarInitials(name, single)).toBe(initials);
  });
});
