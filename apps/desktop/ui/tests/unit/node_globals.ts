// The pages run where Web Crypto is the global `crypto`; Debian 12's Node 18 offers it only as
// node:crypto's `webcrypto` (Node 19 made it global).
import { webcrypto } from "node:crypto";

if (!("crypto" in globalThis)) {
  Object.defineProperty(globalThis, "crypto", { value: webcrypto, configurable: true, writable: true });
}
