// Sign-in links handed back by the browser: "tolvera://auth/callback/?code=..." (PKCE) or
// "...#access_token=...&refresh_token=..." (implicit). Their contents are secrets: never log them.

export type AuthCallback =
  | { kind: "error"; message: string }
  | { kind: "code"; code: string; flowId: string | null }
  | { kind: "tokens"; accessToken: string; refreshToken: string }
  | { kind: "missing" };

const FLOW_ID = /^[0-9a-f]{32}$/;

// None when the link is not a sign-in callback at all.
export function authCallbackParse(link: string): AuthCallback | null {
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  if (url.protocol !== "tolvera:") return null;
  const place = `${url.host}${url.pathname}`.replace(/\/+$/, "");
  if (place !== "auth/callback") return null;

  const query = url.searchParams;
  const fragment = new URLSearchParams(url.hash.replace(/^#/, ""));
  const error =
    query.get("error_description") || fragment.get("error_description") || query.get("error") || fragment.get("error");
  if (error) return { kind: "error", message: error };

  const code = query.get("code");
  if (code) {
    const flowId = query.get("sb_flow_id");
    return { kind: "code", code, flowId: flowId && FLOW_ID.test(flowId) ? flowId : null };
  }
  const accessToken = fragment.get("access_token");
  const refreshToken = fragment.get("refresh_token");
  if (accessToken && refreshToken) return { kind: "tokens", accessToken, refreshToken };
  return { kind: "missing" };
}
