// The hosted backend client's storage: the native credential vault, never page storage.
import type { AuthNative } from "./types";

export type AuthStorage = {
  getItem(key: string): Promise<string | null>;
  setItem(key: string, value: string): Promise<void>;
  removeItem(key: string): Promise<void>;
};

export function authStorage(native: Pick<AuthNative, "kvGet" | "kvSet" | "kvRemove">): AuthStorage {
  return {
    // A value that cannot be read counts as absent, as the vault itself answers.
    getItem: async (key) => {
      try {
        const value = await native.kvGet(key);
        return typeof value === "string" ? value : null;
      } catch {
        return null;
      }
    },
    setItem: async (key, value) => {
      await native.kvSet(key, value);
    },
    removeItem: async (key) => {
      await native.kvRemove(key);
    },
  };
}
