import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { codeStep, MIN_SUBMIT_DIGITS, type CodeAction, type CodeState } from "./code";
import { Button, Notice, TextInput } from "./controls";
import { GoogleMark, LogoMark } from "./marks";
import type { OrgBrand } from "./brand";

export type CodeCopy = { label?: string; hint?: string; submit?: string; verifying?: string };

// Digits only; verifies by itself when full, from 6 digits on Enter, the button or a paste.
export function CodeForm({
  length = 8,
  onVerify,
  copy = {},
  disabled,
  autoFocus,
}: {
  length?: number;
  onVerify: (code: string) => Promise<string | null | undefined | void>;
  copy?: CodeCopy;
  disabled?: boolean;
  autoFocus?: boolean;
}) {
  const [state, setState] = useState<CodeState>({ code: "", lastSent: null });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const stateRef = useRef(state);
  stateRef.current = state;
  const act = (action: CodeAction) => {
    const r = codeStep(stateRef.current, action, length);
    stateRef.current = r.state;
    setState(r.state);
    if (!r.verify) return;
    setBusy(true);
    setError(null);
    onVerify(r.verify)
      .then(
        (e) => setError(e || null),
        (e) => setError(String(e)),
      )
      .finally(() => setBusy(false));
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    act({ kind: "submit" });
  };
  return (
    <form onSubmit={submit} className="space-y-2" noValidate>
      {copy.label && (
        <label htmlFor="vq-code" className="block text-caption text-muted">
          {copy.label}
        </label>
      )}
      <TextInput
        id="vq-code"
        inputMode="numeric"
        autoComplete="one-time-code"
        autoFocus={autoFocus}
        value={state.code}
        disabled={disabled || busy}
        invalid={!!error}
        onChange={(e) => act({ kind: "type", text: e.target.value })}
        onPaste={(e) => {
          e.preventDefault();
          act({ kind: "paste", text: e.clipboardData.getData("text") });
        }}
        className="tracking-[0.3em]"
      />
      {error ? (
        <p role="alert" className="text-caption text-danger">
          {error}
        </p>
      ) : (
        copy.hint && <p className="text-caption text-subtle">{copy.hint}</p>
      )}
      <Button
        type="submit"
        block
        loading={busy}
        disabled={disabled || state.code.length < Math.min(MIN_SUBMIT_DIGITS, length)}
      >
        {busy ? (copy.verifying ?? "…") : (copy.submit ?? "OK")}
      </Button>
    </form>
  );
}

export type SignInCopy = {
  title: string;
  subtitle: string;
  google: string;
  or: string;
  email: string;
  send: string;
  sending: string;
  resend: string;
  resendIn: string;
  sent: string;
  footer?: ReactNode;
  code?: CodeCopy;
  // An example address inside the field; the field's label when there is none.
  placeholder?: string;
};

const BUILT_IN: Record<"pt-BR" | "en-US", SignInCopy> = {
  "pt-BR": {
    title: "Entre no Tolvera",
    subtitle: "Fale a sua língua. Seja ouvido na deles.",
    google: "Continuar com o Google",
    or: "ou",
    email: "E-mail",
    send: "Enviar link de entrada",
    sending: "Enviando…",
    resend: "Enviar de novo",
    resendIn: "Reenviar em {s} s",
    sent: "Enviamos um link para {email}. Abra-o neste computador ou digite abaixo o código do e-mail.",
  },
  "en-US": {
    title: "Sign in to Tolvera",
    subtitle: "Speak your language. Be heard in theirs.",
    google: "Continue with Google",
    or: "or",
    email: "Email",
    send: "Send me a sign-in link",
    sending: "Sending…",
    resend: "Send again",
    resendIn: "Resend in {s} s",
    sent: "We sent a link to {email}. Open it on this computer or enter the code from the email below.",
  },
};

export type SignInFormProps = {
  locale?: string;
  copy?: Partial<SignInCopy>;
  onGoogle?: () => void;
  googleBusy?: boolean;
  onEmailSubmit: (email: string) => void;
  defaultEmail?: string;
  sending?: boolean;
  sent?: boolean;
  resendIn?: number;
  error?: string | null;
  notice?: string | null;
  disabled?: boolean;
  brand?: OrgBrand | null;
  onVerifyCode?: (code: string, email: string) => Promise<string | null | undefined | void>;
  codeLength?: number;
};

export function SignInForm({
  locale = "pt-BR",
  copy,
  onGoogle,
  googleBusy,
  onEmailSubmit,
  defaultEmail = "",
  sending,
  sent,
  resendIn = 0,
  error,
  notice,
  disabled,
  brand,
  onVerifyCode,
  codeLength = 8,
}: SignInFormProps) {
  const base = BUILT_IN[locale.startsWith("pt") ? "pt-BR" : "en-US"];
  const text = {
    ...base,
    ...Object.fromEntries(Object.entries(copy ?? {}).filter(([, v]) => v !== undefined && v !== "")),
  } as SignInCopy;
  const [email, setEmail] = useState(defaultEmail);
  const trimmed = email.trim();
  const [codeKey, setCodeKey] = useState(trimmed.toLowerCase());
  useEffect(() => setCodeKey(trimmed.toLowerCase()), [trimmed]);
  const label = sending
    ? text.sending
    : sent && resendIn > 0
      ? text.resendIn.replace("{s}", String(resendIn))
      : sent
        ? text.resend
        : text.send;
  return (
    <div className="space-y-4">
      <header className="flex flex-col items-center gap-2 text-center">
        {brand?.icon ? <img src={brand.icon} alt="" className="h-10 w-10 rounded-sm" /> : <LogoMark size={40} />}
        <h1 className="font-head text-h1">{text.title}</h1>
        <p className="text-body text-muted">{text.subtitle}</p>
      </header>
      {notice && <Notice variant="warning">{notice}</Notice>}
      {onGoogle && (
        <>
          <Button
            variant="secondary"
            size="lg"
            block
            icon={<GoogleMark />}
            loading={googleBusy}
            disabled={disabled}
            onClick={onGoogle}
          >
            {text.google}
          </Button>
          <div className="flex items-center gap-3 text-caption text-subtle">
            <span className="h-px flex-1 bg-line" />
            {text.or}
            <span className="h-px flex-1 bg-line" />
          </div>
        </>
      )}
      {/* The page answers a bad address in its own words, not the browser's. */}
      <form
        className="space-y-3"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          onEmailSubmit(trimmed);
        }}
      >
        <TextInput
          type="email"
          required
          aria-label={text.email}
          placeholder={text.placeholder ?? text.email}
          value={email}
          disabled={disabled}
          onChange={(e) => setEmail(e.target.value)}
        />
        {error && <Notice variant="danger">{error}</Notice>}
        {sent && !error && <Notice variant="success">{text.sent.replace("{email}", trimmed || "…")}</Notice>}
        <Button type="submit" block loading={sending} disabled={disabled || (sent && resendIn > 0)}>
          {label}
        </Button>
      </form>
      {/* The code is what the user types next, whatever held the focus while the link went out. */}
      {sent && onVerifyCode && (
        <CodeForm
          key={codeKey}
          autoFocus
          length={codeLength}
          copy={text.code}
          disabled={disabled}
          onVerify={(c) => onVerifyCode(c, trimmed)}
        />
      )}
      {text.footer && <footer className="text-center text-caption text-subtle">{text.footer}</footer>}
    </div>
  );
}
