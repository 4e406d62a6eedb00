import { describe, expect, it } from "vitest";
import {
  appPhase,
  codeErrorKey,
  forcedPhase,
  isValidEmail,
  mfaErrorKey,
  signInErrorKey,
} from "../../../src/pages/login/rules";

describe("sign-in window rules", () => {
  it.each([
    ["Error sending magic link email", "auth.err.smtp"],
    ["Email rate limit exceeded", "auth.err.rate"],
    ["Too many requests", "auth.err.rate"],
    ["For security purposes, you can only request this after 42 seconds.", "auth.err.rate"],
    ["Invalid email", "auth.err.email"],
    ["Unable to validate email address: invalid format", "auth.err.email"],
    ['Email address "x" is invalid', "auth.err.email"],
    ["Signups not allowed", "auth.err.generic"],
  ])("sign-in failure %j", (message, key) => {
    expect(signInErrorKey(message)).toBe(key);
  });

  it.each([
    ["Token has expired or is invalid", "auth.err.code"],
    ["Token not found", "auth.err.code"],
    ["Request rate limit reached", "auth.err.rate"],
    ["network down", "auth.err.generic"],
  ])("code failure %j", (message, key) => {
    expect(codeErrorKey(message)).toBe(key);
  });

  it("maps second-factor failures to fixed keys", () => {
    expect(mfaErrorKey("MFA rate limited")).toBe("auth.err.rate");
    expect(mfaErrorKey("Invalid TOTP code entered")).toBe("mfa.err.code");
  });

  it.each([
    ["a@b.co", true],
    ["a.b+c@d.example.org", true],
    ["a@b.c", false],
    ["a b@c.de", false],
    ["@c.de", false],
    ["a@cde", false],
    [" a@b.co", false],
  ])("address %j valid: %s", (address, valid) => {
    expect(isValidEmail(address)).toBe(valid);
  });

  it.each([
    ["onboarding:7", { phase: "onboarding", step: 1 }],
    ["onboarding:3", { phase: "onboarding", step: 3 }],
    ["login", { phase: "login", step: 1 }],
    ["ready:5", { phase: "ready", step: 5 }],
    ["island", null],
    ["", null],
  ])("forced phase %j", (text, expected) => {
    expect(forcedPhase(text)).toEqual(expected);
  });

  it("puts the phase in order: loading, login, onboarding, ready", () => {
    expect(appPhase(false, true, true)).toBe("loading");
    expect(appPhase(true, false, true)).toBe("login");
    expect(appPhase(true, true, false)).toBe("onboarding");
    expect(appPhase(true, true, true)).toBe("ready");
  });
});
