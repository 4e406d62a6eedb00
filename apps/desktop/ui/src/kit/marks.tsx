// The product mark and the sign-in providers' tiles.
import { cx } from "./cx";

export function LogoMark({ size = 28 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" aria-hidden="true">
      <rect width="32" height="32" rx="9" fill="var(--accent)" />
      <path d="M9 11h14M16 11v12" stroke="var(--on-accent)" strokeWidth="3.2" strokeLinecap="round" />
    </svg>
  );
}

export function GoogleMark({ size = 18 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 48 48" aria-hidden="true">
      <path
        fill="#EA4335"
        d="M24 9.5c3.5 0 6.6 1.2 9 3.5l6.7-6.7C35.6 2.4 30.2 0 24 0 14.6 0 6.6 5.4 2.7 13.3l7.8 6C12.4 13.6 17.7 9.5 24 9.5z"
      />
      <path
        fill="#4285F4"
        d="M46.1 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.4c-.5 2.9-2.2 5.3-4.6 7l7.5 5.8c4.4-4 6.8-10 6.8-17.3z"
      />
      <path
        fill="#FBBC05"
        d="M10.5 28.7c-.5-1.4-.8-3-.8-4.7s.3-3.3.8-4.7l-7.8-6C1 16.6 0 20.2 0 24s1 7.4 2.7 10.7l7.8-6z"
      />
      <path
        fill="#34A853"
        d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.5-5.8c-2.1 1.4-4.8 2.3-8.4 2.3-6.3 0-11.6-4.1-13.5-9.8l-7.8 6C6.6 42.6 14.6 48 24 48z"
      />
    </svg>
  );
}

const LOGO_COLOURS: Record<string, string> = {
  entra: "#0078d4",
  okta: "#007dc1",
  oracle: "#c74634",
  keycloak: "#4d4d4d",
};

// Providers with a mark of their own get it; the rest show letters.
export function IdpTile({ kind, size = 36 }: { kind: string; size?: number }) {
  const k = kind.toLowerCase();
  const letters = k === "jumpcloud" ? "JC" : k === "oidc" ? "ID" : "SA";
  return (
    <span
      aria-hidden="true"
      className={cx("inline-flex items-center justify-center rounded-sm bg-ink font-head text-caption")}
      style={{ width: size, height: size, color: LOGO_COLOURS[k] ?? "#1c1c1e" }}
      data-idp={k}
    >
      {k === "google" ? (
        <GoogleMark size={size * 0.55} />
      ) : LOGO_COLOURS[k] ? (
        <IdpGlyph kind={k} size={size * 0.55} />
      ) : (
        letters
      )}
    </span>
  );
}

function IdpGlyph({ kind, size }: { kind: string; size: number }) {
  const fill = LOGO_COLOURS[kind];
  if (kind === "entra") {
    return (
      <svg width={size} height={size} viewBox="0 0 20 20">
        <path fill={fill} d="M10 1 1 11l9 8 9-8z" opacity=".85" />
      </svg>
    );
  }
  if (kind === "okta") {
    return (
      <svg width={size} height={size} viewBox="0 0 20 20">
        <circle cx="10" cy="10" r="7" fill="none" stroke={fill} strokeWidth="4" />
      </svg>
    );
  }
  if (kind === "oracle") {
    return (
      <svg width={size} height={size} viewBox="0 0 20 20">
        <rect x="1" y="5" width="18" height="10" rx="5" fill="none" stroke={fill} strokeWidth="3" />
      </svg>
    );
  }
  return (
    <svg width={size} height={size} viewBox="0 0 20 20">
      <path fill={fill} d="M4 2h4l-3 8 3 8H4l-3-8zM12 2h4l3 8-3 8h-4l3-8z" />
    </svg>
  );
}
