// The sign-in screen: the kit's form, the wait for the browser and the company sign-in panel.
// The wiring lives in ./useSignIn; the views below only draw what they are given.
import type { SsoLookup } from "../../api/web";
import { Button, SignInForm, Spinner, type SignInCopy } from "../../kit";
import { initials, ssoTexts } from "./sso";
import { useSignIn, type SignInDeps, type SignInModel } from "./useSignIn";

type T = (key: string, params?: Record<string, unknown>) => string;

export type SignInScreenProps = SignInDeps & { busy: boolean; locale: string; t: T };

export function SignInScreen({ busy, locale, t, ...deps }: SignInScreenProps) {
  const model = useSignIn(deps);
  return <SignInView model={model} mode={deps.mode} busy={busy} locale={locale} t={t} />;
}

export function signInCopy(locale: string, t: T): SignInCopy {
  return {
    title: t("login.title"),
    subtitle: t("login.tagline"),
    google: t("login.google"),
    or: t("login.or"),
    email: t("account.email"),
    placeholder: locale === "pt-BR" ? "voce@empresa.com.br" : "you@company.com",
    send: t("login.magic"),
    sending: t("login.sending"),
    resend: t("login.resend"),
    // The form fills these two placeholders itself.
    resendIn: t("login.resend.wait"),
    sent: t("login.checkEmail.detail"),
    footer: t("login.magic.hint"),
    code: {
      label: t("login.code.label"),
      hint: t("login.code.hint"),
      submit: t("login.code.submit"),
      verifying: t("login.code.verifying"),
    },
  };
}

type ViewProps = { model: SignInModel; mode: "supabase" | "mock"; busy: boolean; locale: string; t: T };

export function SignInView({ model, mode, busy, locale, t }: ViewProps) {
  const { state } = model;
  const { stage } = state;
  if (stage.kind === "sso" || stage.kind === "ssoWait") {
    return (
      <SsoPanel
        email={stage.email}
        lookup={stage.lookup}
        waiting={stage.kind === "ssoWait" ? stage.url : null}
        locale={locale}
        onStart={model.startConnection}
        onClose={model.closeSso}
        onLink={model.linkInstead}
      />
    );
  }
  const googleWaiting = stage.kind === "google";
  const sending = busy && !googleWaiting;
  return (
    <div className="flex flex-col gap-4 px-8 pb-6" data-testid="sign-in">
      <SignInForm
        locale={locale}
        copy={signInCopy(locale, t)}
        onGoogle={model.google}
        googleBusy={googleWaiting}
        onEmailSubmit={model.submitEmail}
        // Back from the company panel, the address is still there.
        defaultEmail={state.sent?.email ?? state.linkEmail ?? ""}
        sending={sending}
        disabled={sending}
        sent={state.sent !== null}
        resendIn={state.sent?.resendIn ?? 0}
        error={state.error && t(state.error)}
        onVerifyCode={async (code) => {
          const key = await model.verifyCode(code);
          return key && t(key);
        }}
      />
      {googleWaiting && mode === "supabase" && (
        <div
          data-testid="google-wait"
          role="status"
          className="flex flex-wrap items-center gap-2 rounded-md bg-surface-2 px-3 py-2 text-body"
        >
          <Spinner />
          <span className="flex-1">{t("login.google.waiting")}</span>
          <Button size="sm" variant="ghost" onClick={model.reopenGoogle}>
            {t("login.google.reopen")}
          </Button>
          <Button size="sm" variant="secondary" data-testid="google-cancel" onClick={model.cancelGoogle}>
            {t("login.google.cancel")}
          </Button>
        </div>
      )}
      {mode === "mock" && (
        <p className="text-center text-caption text-subtle" data-testid="demo">
          {t("account.demo")}
        </p>
      )}
      <Button size="sm" variant="ghost" className="self-center" onClick={model.openWeb}>
        {t("login.web")}
      </Button>
    </div>
  );
}

type PanelProps = {
  email: string;
  lookup: SsoLookup;
  waiting: string | null;
  locale: string;
  onStart: (id: string) => void;
  onClose: () => void;
  onLink: () => void;
};

function SsoPanel({ email, lookup, waiting, locale, onStart, onClose, onLink }: PanelProps) {
  const text = ssoTexts(locale, lookup.orgName);
  if (waiting) {
    return (
      <div className="flex flex-col items-center gap-3 px-8 pb-6 text-center" data-testid="sso-wait">
        <Spinner size={24} />
        <h2 className="font-head text-h2">{text.waitTitle}</h2>
        <p className="text-body text-muted">{text.waitBody}</p>
        <Button
          variant="secondary"
          block
          onClick={() => void navigator.clipboard?.writeText(waiting).catch(() => undefined)}
        >
          {text.copy}
        </Button>
        <Button variant="ghost" block onClick={onClose}>
          {text.cancel}
        </Button>
      </div>
    );
  }
  const single = lookup.kind === "single";
  return (
    <div className="flex flex-col gap-3 px-8 pb-6" data-testid="sso">
      <h2 className="font-head text-h2">{single ? lookup.orgName : text.choose}</h2>
      <p className="text-body text-muted">{email}</p>
      {single ? (
        <>
          <div className="flex items-center gap-2">
            <Tile name={lookup.orgName} />
            <span className="text-body">{text.company}</span>
          </div>
          <Button size="lg" block data-testid="sso-start" onClick={() => onStart(lookup.connections[0]!.id)}>
            {text.cont}
          </Button>
        </>
      ) : (
        lookup.connections.map((c) => (
          <button
            type="button"
            key={c.id}
            data-testid="sso-start"
            onClick={() => onStart(c.id)}
            className="flex items-center gap-3 rounded-md bg-surface-2 px-3 py-2 text-start hover:bg-surface-3"
          >
            <Tile name={c.name} />
            <span className="flex-1">
              <span className="block text-body text-ink">{c.name}</span>
              {c.help && <span className="block text-caption text-muted">{c.help}</span>}
            </span>
          </button>
        ))
      )}
      {lookup.enforced ? (
        <p className="text-caption text-muted" data-testid="sso-enforced">
          {text.enforced}
        </p>
      ) : (
        <Button variant="secondary" block data-testid="sso-link" onClick={onLink}>
          {text.link}
        </Button>
      )}
      <Button variant="ghost" block data-testid="sso-other" onClick={onClose}>
        {text.other}
      </Button>
    </div>
  );
}

function Tile({ name }: { name: string }) {
  return (
    <span className="inline-flex h-8 w-8 shrink-0 items-center justify-center rounded-sm bg-surface-3 font-head text-caption text-ink">
      {initials(name)}
    </span>
  );
}
