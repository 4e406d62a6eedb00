// One backend per page, made on first use and kept whatever later callers pass.
import { HostedBackend } from "./hosted";
import { MockBackend } from "./mock";
import { hostedConfigured } from "./mode";
import type { AuthNative, Backend } from "./types";

let instance: Backend | null = null;

export function backendInstance(address: string, anonKey: string, native?: AuthNative): Backend {
  if (instance) return instance;
  instance =
    native && hostedConfigured(address, anonKey)
      ? new HostedBackend(address, anonKey, { native })
      : new MockBackend({ native });
  return instance;
}
