// Google sign-in runs in the system browser and comes back as a deep link.
import { PUBLIC_WEB_URL } from "../api/web";

// The browser tab of a sign-in stays usable this long; reopening within it reuses the address.
export const GOOGLE_REUSE_MS = 480_000;

export function authRedirectUrl(webUrl: string): string {
  return `${(webUrl || PUBLIC_WEB_URL).replace(/\/+$/, "")}/auth/desktop`;
}

export function googleStartUrl(webUrl: string, oauthUrl: string): string {
  if (!/^https?:\/\//.test(webUrl)) return oauthUrl;
  return `${webUrl.replace(/\/+$/, "")}/auth/desktop/google?fallback=${encodeURIComponent(oauthUrl)}`;
}
