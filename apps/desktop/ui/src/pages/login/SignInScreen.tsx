import { useEffect, useState, type FormEvent } from "react";
import { ssoLookup, ssoStartUrl, type SsoLookup } from "../../api/web";
import type { AppSession } from "../../auth/app";
import { nativeCommands, inDesktopShell } from "../../runtime/bridge";
import { codeErrorKey, GOOGLE_WAIT_MS, isValidEmail, RESEND_SECONDS, signInErrorKey } from "./rules";
import { initials, ssoTexts } from "./sso";

type Props = {
  session: AppSession;
  mode: "supabase" | "mock";
  busy: boolean;
  webUrl: string;
  authError: string | null;
  locale: string;
  t: (key: string, params?: Record<string, unknown>) => string;
};

type Sso = { email: string; lookup: SsoLookup; waiting: string | null };
const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function SignInScreen({ session, mode, busy, webUrl, authError, locale, t }: Props) {
  const [address, setAddress] = useState("");
  const [code, setCode] = useState("");
  const [sentTo, setSentTo] = useState<string | null>(null);
  const [resendIn, setResendIn] = useState(0);
  const [googleBusy, setGoogleBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sso, setSso] = useState<Sso | null>(null);
  const [linkEmail, setLinkEmail] = useState<string | null>(null);
  const [verifying, setVerifying] = useState(false);

  useEffect(() => {
    if (resendIn <= 0) return;
    const timer = setTimeout(() => setResendIn((s) => Math.max(0, s - 1)), 1_000);
    return () => clearTimeout(timer);
  }, [resendIn]);

  useEffect(() => {
    if (!googleBusy) return;
    const timer = setTimeout(() => {
      setGoogleBusy(false);
      setError(t("login.google.timeout"));
    }, GOOGLE_WAIT_MS);
    return () => clearTimeout(timer);
  }, [googleBusy, t]);

  // A failed sign-in link ends the wait for the browser.
  useEffect(() => {
    if (!authError) return;
    setGoogleBusy(false);
    setError(t(signInErrorKey(authError)));
  }, [authError, t]);

  async function sendLink(email: string) {
    try {
      await session.signInWithMagicLink(email);
      setSentTo(email);
      setResendIn(RESEND_SECONDS);
    } catch (e) {
      setError(t(signInErrorKey(message(e))));
    }
  }

  async function submitEmail(raw: string, skipSso = false) {
    const email = raw.trim();
    if (!isValidEmail(email)) {
      setError(t("auth.err.email"));
      return;
    }
    setError(null);
    if (!skipSso && email !== linkEmail && mode === "supabase") {
      const lookup = await ssoLookup(webUrl, email);
      if (lookup) {
        setSso({ email, lookup, waiting: null });
        return;
      }
    }
    await sendLink(email);
  }

  async function verify(e: FormEvent) {
    e.preventDefault();
    if (!sentTo) return;
    setVerifying(true);
    try {
      await session.verifyEmailCode(sentTo, code.trim());
    } catch (err) {
      setError(t(codeErrorKey(message(err))));
    } finally {
      setVerifying(false);
    }
  }

  async function google() {
    setError(null);
    session.clearAuthError();
    setGoogleBusy(true);
    try {
      await session.signInWithGoogle();
    } catch (e) {
      setGoogleBusy(false);
      setError(t(signInErrorKey(message(e))));
    }
  }

  function startConnection(id: string) {
    if (!sso) return;
    const url = ssoStartUrl(webUrl, id, sso.email);
    const open = inDesktopShell ? nativeCommands.openUrl(url) : Promise.reject(new Error("outside"));
    open.catch(() => window.open(url, "_blank", "noopener"));
    setSso({ ...sso, waiting: url });
  }

  if (sso) {
    return (
      <SsoPanel
        sso={sso}
        locale={locale}
        onStart={startConnection}
        onCancel={() => setSso(null)}
        onLink={() => {
          setLinkEmail(sso.email);
          setSso(null);
          void sendLink(sso.email);
        }}
      />
    );
  }

  const sending = busy && !googleBusy;
  return (
    <div className="flex flex-col gap-3 p-6" data-testid="sign-in">
      <h1 className="text-xl font-semibold">{t("login.title")}</h1>
      <p className="text-sm opacity-70">{t("login.tagline")}</p>
      <button type="button" data-testid="google" disabled={sending} onClick={() => void google()}>
        {t("login.google")}
      </button>
      {googleBusy && mode === "supabase" && (
        <div data-testid="google-wait" className="flex items-center gap-2 text-sm">
          <span className="animate-spin">◌</span>
          <span>{t("login.google.waiting")}</span>
          <button type="button" onClick={() => void session.reopenGoogle().catch(() => undefined)}>
            {t("login.google.reopen")}
          </button>
          <button type="button" onClick={() => (setGoogleBusy(false), setError(null))}>
            {t("login.google.cancel")}
          </button>
        </div>
      )}
      <div className="text-center text-xs opacity-60">{t("login.or")}</div>
      <form
        className="flex flex-col gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          void submitEmail(address);
        }}
      >
        <label className="text-sm" htmlFor="email">{t("account.email")}</label>
        <input
          id="email"
          data-testid="email"
          type="text"
          inputMode="email"
          autoComplete="email"
          disabled={sending}
          placeholder={locale === "pt-BR" ? "voce@empresa.com.br" : "you@company.com"}
          value={address}
          onChange={(e) => setAddress(e.target.value)}
        />
        <button type="submit" data-testid="send" disabled={sending || resendIn > 0}>
          {sending ? t("login.sending") : resendIn > 0 ? t("login.resend.wait", { s: resendIn }) : sentTo ? t("login.resend") : t("login.magic")}
        </button>
      </form>
      {sentTo && (
        <form className="flex flex-col gap-2" onSubmit={(e) => void verify(e)}>
          <p className="text-sm" data-testid="sent">{t("login.checkEmail.detail", { email: sentTo })}</p>
          <label className="text-sm" htmlFor="code">{t("login.code.label")}</label>
          <input id="code" data-testid="code" inputMode="numeric" autoComplete="one-time-code"
            placeholder={t("login.code.hint")} value={code} onChange={(e) => setCode(e.target.value.replace(/\D/g, ""))} />
          <button type="submit" data-testid="verify" disabled={verifying || code === ""}>
            {verifying ? t("login.code.verifying") : t("login.code.submit")}
          </button>
        </form>
      )}
      {error && <p role="alert" data-testid="error" className="text-sm text-red-500">{error}</p>}
      <p className="text-xs opacity-60">{t("login.magic.hint")}</p>
      {mode === "mock" && <p className="text-xs" data-testid="demo">{t("account.demo")}</p>}
      <button type="button" className="text-xs underline" onClick={() => void (inDesktopShell && nativeCommands.openWeb(null).catch(() => undefined))}>
        {t("login.web")}
      </button>
    </div>
  );
}

type PanelProps = {
  sso: Sso;
  locale: string;
  onStart: (id: string) => void;
  onCancel: () => void;
  onLink: () => void;
};

function SsoPanel({ sso, locale, onStart, onCancel, onLink }: PanelProps) {
  const { lookup, email, waiting } = sso;
  const text = ssoTexts(locale, lookup.orgName);
  if (waiting) {
    return (
      <div className="flex flex-col gap-3 p-6" data-testid="sso-wait">
        <span className="animate-spin">◌</span>
        <h2 className="font-semibold">{text.waitTitle}</h2>
        <p className="text-sm">{text.waitBody}</p>
        <button type="button" onClick={() => void navigator.clipboard?.writeText(waiting).catch(() => undefined)}>{text.copy}</button>
        <button type="button" onClick={onCancel}>{text.cancel}</button>
      </div>
    );
  }
  const single = lookup.kind === "single";
  return (
    <div className="flex flex-col gap-3 p-6" data-testid="sso">
      <h2 className="font-semibold">{single ? lookup.orgName : text.choose}</h2>
      <p className="text-sm">{email}</p>
      {single ? (
        <>
          <div className="flex items-center gap-2">
            <span className="rounded bg-slate-700 px-2 py-1 text-sm">{initials(lookup.orgName)}</span>
            <span className="text-sm">{text.company}</span>
          </div>
          <button type="button" data-testid="sso-start" onClick={() => onStart(lookup.connections[0]!.id)}>{text.cont}</button>
        </>
      ) : (
        lookup.connections.map((c) => (
          <button type="button" key={c.id} data-testid="sso-start" onClick={() => onStart(c.id)}>
            <span>{initials(c.name)}</span> <span>{c.name}</span> <span className="text-xs opacity-70">{c.help}</span>
          </button>
        ))
      )}
      {lookup.enforced ? (
        <p className="text-xs" data-testid="sso-enforced">{text.enforced}</p>
      ) : (
        <button type="button" data-testid="sso-link" onClick={onLink}>{text.link}</button>
      )}
      <button type="button" data-testid="sso-other" onClick={onCancel}>{text.other}</button>
    </div>
  );
}
