// The texts of this window, looked up by key. A small local table until the shared interface
// texts are wired in; the lookup has the same shape as theirs, so only the import changes.

type Params = Readonly<Record<string, unknown>>;

const EN: Record<string, string> = {
  "login.title": "Sign in to Tolvera",
  "login.tagline": "Speak your language. Be heard in theirs.",
  "login.google": "Continue with Google",
  "login.google.waiting": "Finish signing in in your browser…",
  "login.google.cancel": "Cancel",
  "login.google.reopen": "Open the browser again",
  "login.google.timeout": "Signing in took too long. Try again.",
  "login.or": "or",
  "login.magic": "Send me a sign-in link",
  "login.magic.hint": "No password: we email you a link and a code.",
  "login.checkEmail.detail": "We sent a link to {email}. Open it on this computer or enter the code from the email below.",
  "login.sending": "Sending…",
  "login.resend": "Send again",
  "login.resend.wait": "Resend in {s} s",
  "login.close": "Close",
  "login.web": "Sign in on the web",
  "login.code.label": "Code from the email",
  "login.code.hint": "Digits only",
  "login.code.submit": "Verify",
  "login.code.verifying": "Verifying…",
  "account.email": "Email",
  "account.demo": "Demo mode: nothing leaves this computer.",
  "auth.err.smtp": "We could not send the email right now. Try again in a moment.",
  "auth.err.rate": "Too many attempts. Wait a minute and try again.",
  "auth.err.email": "Check the email address.",
  "auth.err.generic": "Could not sign in. Try again.",
  "auth.err.code": "That code is wrong or expired.",
  "mfa.title": "Two-step verification",
  "mfa.lead": "Enter the code from your authenticator app.",
  "mfa.code": "Code",
  "mfa.hint": "6 digits",
  "mfa.submit": "Verify",
  "mfa.verifying": "Verifying…",
  "mfa.lost": "Lost access to your app?",
  "mfa.other": "Use another account",
  "mfa.err.code": "That code is wrong. Try again.",
  "config.missing.title": "Setup incomplete",
  "config.missing.detail": "This copy of Tolvera is missing its configuration. Download it again.",
  "config.missing.download": "Download",
  "general.quit": "Quit Tolvera",
  "general.quit.btn": "Quit",
};

export function translateFor(_locale: string, key: string, params?: Params): string {
  const text = EN[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    params && name in params ? String(params[name]) : whole,
  );
}
