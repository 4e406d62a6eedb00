import { defineWorkspace } from "vitest/config";

export default defineWorkspace([
  { test: { name: "unit", include: ["tests/unit/**/*.test.ts"], environment: "node" } },
  {
    test: {
      name: "browser",
      include: ["tests/browser/**/*.test.ts"],
      environment: "node",
      testTimeout: 60_000,
      hookTimeout: 120_000,
    },
  },
]);
