import { defineWorkspace } from "vitest/config";

export default defineWorkspace([
  {
    test: {
      name: "unit",
      include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
      environment: "node",
      setupFiles: ["tests/unit/node_globals.ts"],
      // A first dynamic import (a locale's table, say) is transformed on demand, which a loaded
      // machine can stretch past vitest's 5 s default; a hang still fails.
      testTimeout: 60_000,
    },
  },
  {
    test: {
      name: "browser",
      include: ["tests/browser/**/*.test.ts"],
      environment: "node",
      // Each wait has its own generous limit; a test of several on a loaded machine may take
      // minutes, so the test's own limit only catches one that hangs.
      testTimeout: 180_000,
      hookTimeout: 120_000,
    },
  },
]);
