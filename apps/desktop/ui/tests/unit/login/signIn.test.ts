import { describe, expect, it } from "vitest";
import type { SsoLookup } from "../../../src/api/web";
import { initialSignIn, signInStep, type SignInAction, type SignInState } from "../../../src/pages/login/signIn";

const lookup: SsoLookup = {
  kind: "single",
  connections: [{ id: "c1", name: "Acme", idp: "", help: "" }],
  orgName: "Acme",
  enforced: false,
};
const at = (extra: Partial<SignInState>): SignInState => ({ ...initialSignIn, ...extra });
const google = at({ stage: { kind: "google" } });
const sso = at({ stage: { kind: "sso", email: "it@acme.test", lookup } });
const ssoWait = at({ stage: { kind: "ssoWait", email: "it@acme.test", lookup, url: "https://x/start" } });
const sent = (resendIn: number) => at({ sent: { email: "a@b.co", resendIn } });

describe("sign-in screen transitions", () => {
  it.each<[string, SignInState, SignInAction, SignInState]>([
    ["a bad address shows why", initialSignIn, { kind: "invalidEmail" }, at({ error: "auth.err.email" })],
    ["a new submission clears the error", at({ error: "auth.err.email" }), { kind: "submitted" }, initialSignIn],
    [
      "a company sign-in found opens its panel",
      initialSignIn,
      { kind: "ssoFound", email: "it@acme.test", lookup },
      sso,
    ],
    ["a sent link starts the 60 s countdown", initialSignIn, { kind: "linkSent", email: "a@b.co" }, sent(60)],
    ["the countdown counts down", sent(60), { kind: "tick" }, sent(59)],
    ["and stops at zero", sent(0), { kind: "tick" }, sent(0)],
    ["Google's wait begins and clears the error", at({ error: "auth.err.rate" }), { kind: "googleStarted" }, google],
    [
      "Google failing ends the wait",
      google,
      { kind: "googleFailed", key: "auth.err.generic" },
      at({ error: "auth.err.generic" }),
    ],
    ["Google's wait running out", google, { kind: "googleTimedOut" }, at({ error: "login.google.timeout" })],
    ["a cancelled wait never times out", initialSignIn, { kind: "googleTimedOut" }, initialSignIn],
    ["cancelling the wait", at({ stage: { kind: "google" }, error: null }), { kind: "googleCancelled" }, initialSignIn],
    [
      "a failed link ends the wait for the browser",
      google,
      { kind: "linkFailed", key: "auth.err.rate" },
      at({ error: "auth.err.rate" }),
    ],
    [
      "a failed link leaves the company panel open",
      sso,
      { kind: "linkFailed", key: "auth.err.rate" },
      { ...sso, error: "auth.err.rate" },
    ],
    ["starting a connection waits for the browser", sso, { kind: "ssoStarted", url: "https://x/start" }, ssoWait],
    ["closing the waiting panel", ssoWait, { kind: "ssoClosed" }, initialSignIn],
    ["choosing the link remembers the address", sso, { kind: "ssoLinkChosen" }, at({ linkEmail: "it@acme.test" })],
    ["no connection starts without the panel", initialSignIn, { kind: "ssoStarted", url: "https://x" }, initialSignIn],
  ])("%s", (_, before, action, after) => {
    expect(signInStep(before, action)).toEqual(after);
  });
});
