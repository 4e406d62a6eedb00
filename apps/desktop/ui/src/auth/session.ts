// The 60-day cap on a sign-in session, counted from the sign-in that began it.

export const SESSION_START_KEY = "vq-session-start";
const CAP_SECONDS = 60 * 86_400;
// A start this far ahead of the local clock is a clock problem, not an old session.
const FUTURE_SLACK_SECONDS = 60;

function decodeBase64Url(text: string): string {
  const base64 = text.replace(/-/g, "+").replace(/_/g, "/");
  const padded = base64 + "=".repeat((4 - (base64.length % 4)) % 4);
  const binary = atob(padded);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

// The earliest positive amr timestamp of a JWT access token, or none.
export function tokenSignInTime(accessToken: string): number | null {
  const payload = accessToken.split(".")[1];
  if (!payload) return null;
  let claims: unknown;
  try {
    claims = JSON.parse(decodeBase64Url(payload));
  } catch {
    return null;
  }
  const amr = (claims as { amr?: unknown } | null)?.amr;
  if (!Array.isArray(amr)) return null;
  let earliest: number | null = null;
  for (const entry of amr) {
    const stamp = (entry as { timestamp?: unknown } | null)?.timestamp;
    if (typeof stamp === "number" && Number.isFinite(stamp) && stamp > 0) {
      earliest = earliest === null ? stamp : Math.min(earliest, stamp);
    }
  }
  return earliest;
}

export function pastCap(start: number, now: number): boolean {
  return start <= now + FUTURE_SLACK_SECONDS && now - start > CAP_SECONDS;
}

export const nowSeconds = () => Math.floor(Date.now() / 1000);
