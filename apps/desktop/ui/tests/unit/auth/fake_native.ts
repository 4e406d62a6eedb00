// The vault and the auth signal as the native side answers them, kept in memory.
import type { AuthNative } from "../../../src/auth/types";

export function fakeNative() {
  const vault = new Map<string, string>();
  const calls: string[] = [];
  const native: AuthNative = {
    kvGet: async (key) => {
      calls.push(`kv_get ${key}`);
      return vault.get(key) ?? null;
    },
    kvSet: async (key, value) => {
      calls.push(`kv_set ${key}`);
      vault.set(key, value);
      return null;
    },
    kvRemove: async (key) => {
      calls.push(`kv_remove ${key}`);
      vault.delete(key);
      return null;
    },
    authChanged: async () => {
      calls.push("auth_changed");
      return null;
    },
  };
  return { native, vault, calls };
}
