import { defineWorkspace } from "vitest/config";

export default defineWorkspace([
  { test: { name: "unit", include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"], environment: "node" } },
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
