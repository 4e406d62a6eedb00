// A request to pick an avatar, handed from whoever asks to the island's camera card. The value
// waits here so that a card mounted after the event still finds it.
export const AVATAR_PICK_EVENT = "vq-avatar-pick";

let pending: string | null = null;

export function requestAvatarPick(value = "pick") {
  pending = value;
  window.dispatchEvent(new Event(AVATAR_PICK_EVENT));
}

export function takeAvatarPick(): string | null {
  const value = pending;
  pending = null;
  return value;
}

export function onAvatarPick(handler: () => void): () => void {
  window.addEventListener(AVATAR_PICK_EVENT, handler);
  return () => window.removeEventListener(AVATAR_PICK_EVENT, handler);
}
