// The object the desktop shell injects into its own pages: invocation of native commands
// and the framework's event channel. Absent in an ordinary browser.

export type EventRecord<T = unknown> = { event: string; id: number; payload: T };

export interface Host {
  readonly label: string;
  // Resolves with the answer's JSON value (a Uint8Array for raw bytes); rejects with the
  // error text.
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (record: EventRecord) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
}

declare global {
  interface Window {
    __TOLVERA_HOST__?: Host;
  }
}

export function findHost(): Host | undefined {
  if (typeof window === "undefined") return undefined;
  const host = window.__TOLVERA_HOST__;
  return host && typeof host.invoke === "function" ? host : undefined;
}
