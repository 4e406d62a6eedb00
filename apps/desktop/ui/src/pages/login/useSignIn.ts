// The sign-in screen's wiring: the state, its timers and the requests behind each control.
import { useEffect, useReducer, useRef } from "react";
import { ssoLookup, ssoStartUrl } from "../../api/web";
import type { AppSession } from "../../auth/app";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import { initialSignIn, signInStep, type SignInState } from "./signIn";
import { codeErrorKey, GOOGLE_WAIT_MS, isValidEmail, signInErrorKey } from "./rules";

export type SignInDeps = {
  session: AppSession;
  mode: "supabase" | "mock";
  webUrl: string;
  authError: string | null;
};

export type SignInModel = {
  state: SignInState;
  submitEmail: (raw: string) => void;
  // Answers the key of what went wrong, or null.
  verifyCode: (code: string) => Promise<string | null>;
  google: () => void;
  reopenGoogle: () => void;
  cancelGoogle: () => void;
  startConnection: (id: string) => void;
  closeSso: () => void;
  linkInstead: () => void;
  openWeb: () => void;
};

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function useSignIn({ session, mode, webUrl, authError }: SignInDeps): SignInModel {
  const [state, dispatch] = useReducer(signInStep, initialSignIn);
  const current = useRef(state);
  current.current = state;

  const resendIn = state.sent?.resendIn ?? 0;
  useEffect(() => {
    if (resendIn <= 0) return;
    const timer = setTimeout(() => dispatch({ kind: "tick" }), 1_000);
    return () => clearTimeout(timer);
  }, [resendIn]);

  const googleWaiting = state.stage.kind === "google";
  useEffect(() => {
    if (!googleWaiting) return;
    const timer = setTimeout(() => dispatch({ kind: "googleTimedOut" }), GOOGLE_WAIT_MS);
    return () => clearTimeout(timer);
  }, [googleWaiting]);

  useEffect(() => {
    if (authError) dispatch({ kind: "linkFailed", key: signInErrorKey(authError) });
  }, [authError]);

  const sendLink = async (email: string) => {
    try {
      await session.signInWithMagicLink(email);
      dispatch({ kind: "linkSent", email });
    } catch (e) {
      dispatch({ kind: "failed", key: signInErrorKey(message(e)) });
    }
  };

  const submit = async (raw: string) => {
    const email = raw.trim();
    if (!isValidEmail(email)) return dispatch({ kind: "invalidEmail" });
    dispatch({ kind: "submitted" });
    if (email !== current.current.linkEmail && mode === "supabase") {
      const lookup = await ssoLookup(webUrl, email);
      if (lookup) return dispatch({ kind: "ssoFound", email, lookup });
    }
    await sendLink(email);
  };

  const google = async () => {
    session.clearAuthError();
    dispatch({ kind: "googleStarted" });
    try {
      await session.signInWithGoogle();
    } catch (e) {
      dispatch({ kind: "googleFailed", key: signInErrorKey(message(e)) });
    }
  };

  return {
    state,
    submitEmail: (raw) => void submit(raw),
    verifyCode: async (code) => {
      const sent = current.current.sent;
      if (!sent) return null;
      try {
        await session.verifyEmailCode(sent.email, code.trim());
        return null;
      } catch (e) {
        return codeErrorKey(message(e));
      }
    },
    google: () => void google(),
    reopenGoogle: () => void session.reopenGoogle().catch(() => undefined),
    cancelGoogle: () => dispatch({ kind: "googleCancelled" }),
    startConnection: (id) => {
      const stage = current.current.stage;
      if (stage.kind !== "sso") return;
      const url = ssoStartUrl(webUrl, id, stage.email);
      const open = inDesktopShell ? nativeCommands.openUrl(url) : Promise.reject(new Error("outside the shell"));
      open.catch(() => window.open(url, "_blank", "noopener"));
      dispatch({ kind: "ssoStarted", url });
    },
    closeSso: () => dispatch({ kind: "ssoClosed" }),
    linkInstead: () => {
      const stage = current.current.stage;
      if (stage.kind !== "sso") return;
      dispatch({ kind: "ssoLinkChosen" });
      void sendLink(stage.email);
    },
    openWeb: () => void (inDesktopShell && nativeCommands.openWeb(null).catch(() => undefined)),
  };
}
