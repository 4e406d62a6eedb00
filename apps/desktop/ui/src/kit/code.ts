// The one-time code field's rules, apart from its view: digits only, verification when
// full, from 6 digits on request or on a paste, and never the same code twice in a row
// unless it was edited or submitted again.
export const MIN_SUBMIT_DIGITS = 6;

export type CodeState = { code: string; lastSent: string | null };

export const digitsOf = (text: string, length: number) => text.replace(/\D/g, "").slice(0, length);

export type CodeAction = { kind: "type"; text: string } | { kind: "paste"; text: string } | { kind: "submit" };

// Answers the new state and the code to verify now, if any.
export function codeStep(state: CodeState, action: CodeAction, length: number): { state: CodeState; verify?: string } {
  const enough = Math.min(MIN_SUBMIT_DIGITS, length);
  if (action.kind === "submit") {
    return state.code.length >= enough ? { state: { ...state, lastSent: state.code }, verify: state.code } : { state };
  }
  const code = digitsOf(action.text, length);
  const edited = code !== state.code;
  const next: CodeState = { code, lastSent: edited ? null : state.lastSent };
  const wants = code.length === length || (action.kind === "paste" && code.length >= enough);
  if (wants && next.lastSent !== code) return { state: { ...next, lastSent: code }, verify: code };
  return { state: next };
}
