// The sign-in screen's state as one value moved by named actions, so every transition can be
// read and tested apart from timers, requests and drawing.
import type { SsoLookup } from "../../api/web";
import { RESEND_SECONDS } from "./rules";

// What the screen shows: the form, the wait for the browser's Google sign-in, or the company
// sign-in panel (choosing, or waiting for the browser).
export type SignInStage =
  | { kind: "form" }
  | { kind: "google" }
  | { kind: "sso"; email: string; lookup: SsoLookup }
  | { kind: "ssoWait"; email: string; lookup: SsoLookup; url: string };

export type SignInState = {
  stage: SignInStage;
  // The address the last link went to, and the seconds before another may be sent.
  sent: { email: string; resendIn: number } | null;
  // A text key; the view translates it.
  error: string | null;
  // An address for which the user chose the e-mail link over the company sign-in.
  linkEmail: string | null;
};

export type SignInAction =
  | { kind: "invalidEmail" }
  | { kind: "submitted" }
  | { kind: "ssoFound"; email: string; lookup: SsoLookup }
  | { kind: "linkSent"; email: string }
  | { kind: "failed"; key: string }
  | { kind: "tick" }
  | { kind: "googleStarted" }
  | { kind: "googleFailed"; key: string }
  | { kind: "googleTimedOut" }
  | { kind: "googleCancelled" }
  | { kind: "linkFailed"; key: string }
  | { kind: "ssoStarted"; url: string }
  | { kind: "ssoClosed" }
  | { kind: "ssoLinkChosen" };

export const initialSignIn: SignInState = { stage: { kind: "form" }, sent: null, error: null, linkEmail: null };

const FORM: SignInStage = { kind: "form" };

export function signInStep(state: SignInState, action: SignInAction): SignInState {
  const { stage } = state;
  switch (action.kind) {
    case "invalidEmail":
      return { ...state, error: "auth.err.email" };
    case "submitted":
      return { ...state, error: null };
    case "ssoFound":
      return { ...state, stage: { kind: "sso", email: action.email, lookup: action.lookup } };
    case "linkSent":
      return { ...state, sent: { email: action.email, resendIn: RESEND_SECONDS } };
    case "failed":
      return { ...state, error: action.key };
    case "tick":
      return state.sent && state.sent.resendIn > 0
        ? { ...state, sent: { ...state.sent, resendIn: state.sent.resendIn - 1 } }
        : state;
    case "googleStarted":
      return { ...state, stage: { kind: "google" }, error: null };
    case "googleFailed":
      return { ...state, stage: stage.kind === "google" ? FORM : stage, error: action.key };
    // Only a wait still running ends; one the user cancelled stays quiet.
    case "googleTimedOut":
      return stage.kind === "google" ? { ...state, stage: FORM, error: "login.google.timeout" } : state;
    case "googleCancelled":
      return stage.kind === "google" ? { ...state, stage: FORM, error: null } : state;
    // A failed sign-in link ends a wait for the browser and shows why.
    case "linkFailed":
      return { ...state, stage: stage.kind === "google" ? FORM : stage, error: action.key };
    case "ssoStarted":
      return stage.kind === "sso" ? { ...state, stage: { ...stage, kind: "ssoWait", url: action.url } } : state;
    case "ssoClosed":
      return stage.kind === "sso" || stage.kind === "ssoWait" ? { ...state, stage: FORM } : state;
    case "ssoLinkChosen":
      return stage.kind === "sso" ? { ...state, stage: FORM, linkEmail: stage.email } : state;
  }
}
