import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { SsoLookup } from "../../../src/api/web";
import { translateFor } from "../../../src/i18n";
import { initialSignIn, type SignInState } from "../../../src/pages/login/signIn";
import { SignInView } from "../../../src/pages/login/SignInScreen";
import type { SignInModel } from "../../../src/pages/login/useSignIn";

const noop = () => undefined;
const model = (state: SignInState): SignInModel => ({
  state,
  submitEmail: noop,
  verifyCode: async () => null,
  google: noop,
  reopenGoogle: noop,
  cancelGoogle: noop,
  startConnection: noop,
  closeSso: noop,
  linkInstead: noop,
  openWeb: noop,
});
const lookup = (extra: Partial<SsoLookup> = {}): SsoLookup => ({
  kind: "single",
  connections: [{ id: "c1", name: "Acme", idp: "", help: "" }],
  orgName: "Acme",
  enforced: false,
  ...extra,
});
const sso = (extra: Partial<SsoLookup> = {}): SignInState => ({
  ...initialSignIn,
  stage: { kind: "sso", email: "it@acme.test", lookup: lookup(extra) },
});
const draw = (state: SignInState, mode: "supabase" | "mock", locale = "en-US", busy = false) =>
  renderToStaticMarkup(
    <SignInView
      model={model(state)}
      mode={mode}
      busy={busy}
      locale={locale}
      t={(k, p) => translateFor(locale, k, p)}
    />,
  );
const ids = (html: string) => [...html.matchAll(/data-testid="([\w-]+)"/g)].map((m) => m[1]);

describe("sign-in views", () => {
  it.each<[string, SignInState, "supabase" | "mock", string[]]>([
    ["the form, hosted", initialSignIn, "supabase", ["sign-in"]],
    ["the form, demo", initialSignIn, "mock", ["sign-in", "demo"]],
    [
      "waiting for Google, hosted",
      { ...initialSignIn, stage: { kind: "google" } },
      "supabase",
      ["sign-in", "google-wait", "google-cancel"],
    ],
    // The demo signs in at once: there is nothing to wait for.
    ["waiting for Google, demo", { ...initialSignIn, stage: { kind: "google" } }, "mock", ["sign-in", "demo"]],
    ["the company panel", sso(), "supabase", ["sso", "sso-start", "sso-link", "sso-other"]],
    [
      "the company panel, link refused",
      sso({ enforced: true }),
      "supabase",
      ["sso", "sso-start", "sso-enforced", "sso-other"],
    ],
    [
      "the company panel, a choice",
      sso({
        kind: "choose",
        connections: [
          { id: "a", name: "A", idp: "", help: "" },
          { id: "b", name: "B", idp: "", help: "" },
        ],
      }),
      "supabase",
      ["sso", "sso-start", "sso-start", "sso-link", "sso-other"],
    ],
    [
      "waiting for the company sign-in",
      { ...initialSignIn, stage: { kind: "ssoWait", email: "it@acme.test", lookup: lookup(), url: "u" } },
      "supabase",
      ["sso-wait"],
    ],
  ])("%s", (_, state, mode, shown) => {
    expect(ids(draw(state, mode))).toEqual(shown);
  });

  it.each([
    ["pt-BR", "voce@empresa.com.br", "Enviar link de entrada"],
    ["en-US", "you@company.com", "Send me a sign-in link"],
  ])("in %s the example address is %j and the button reads %j", (locale, example, send) => {
    const html = draw(initialSignIn, "supabase", locale);
    expect(html).toContain(`placeholder="${example}"`);
    expect(html).toContain(send);
  });

  it("shows the error in the interface's words, and the countdown once a link went out", () => {
    const html = draw(
      { ...initialSignIn, sent: { email: "a@b.co", resendIn: 42 }, error: "auth.err.rate" },
      "supabase",
      "pt-BR",
    );
    expect(html).toContain(translateFor("pt-BR", "auth.err.rate"));
    expect(html).toContain("Reenviar em 42 s");
  });
});
