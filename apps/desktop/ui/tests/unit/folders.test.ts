// The folder order of src/README.md, checked over every relative import of the page sources.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, posix, relative } from "node:path";
import { createRequire } from "node:module";
import { describe, expect, it } from "vitest";

// Loaded by Node itself: through the test runner's transform the compiler is slow to arrive.
const ts = createRequire(import.meta.url)("typescript") as typeof import("typescript");

const UI = join(__dirname, "../..");
const SRC = join(UI, "src");
// Written by the build from the native command table; ignored by git.
const GENERATED = "runtime/generated";
const CODE = /\.(ts|tsx|css)$/;

type Source = { path: string; text: string };

// "a ← b, c ← d" as levels: [["a"], ["b", "c"], ["d"]].
function readOrder(readme: string): string[][] {
  const line = /`([^`]*←[^`]*)`/.exec(readme)?.[1];
  if (!line) throw new Error("src/README.md gives no folder order");
  return line.split("←").map((level) => level.split(",").map((name) => name.trim()));
}

const folderOf = (path: string) => path.split("/")[0];

// Every relative import of `sources` (paths relative to src/) that does not run strictly down.
function wrongImports(sources: readonly Source[], order: string[][]): string[] {
  const level = new Map(order.flatMap((names, i) => names.map((name) => [name, i] as const)));
  const wrong: string[] = [];
  for (const { path, text } of sources) {
    const from = folderOf(path);
    for (const { fileName } of ts.preProcessFile(text, true, true).importedFiles) {
      if (!fileName.startsWith(".")) continue;
      const target = posix.normalize(posix.join(posix.dirname(path), fileName));
      const to = folderOf(target);
      if (target.startsWith("..") || to === from) continue;
      const [a, b] = [level.get(from), level.get(to)];
      if (a === undefined || b === undefined)
        wrong.push(`${path}: "${a === undefined ? from : to}" is not in the order`);
      else if (b >= a) wrong.push(`${path} imports ${target}: ${b > a ? "up" : "sideways"}`);
    }
  }
  return wrong;
}

function walk(dir: string, found: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    if (relative(SRC, full) === GENERATED) continue;
    if (statSync(full).isDirectory()) walk(full, found);
    else found.push(full);
  }
  return found;
}

const files = walk(SRC).map((full) => relative(SRC, full).split("\\").join("/"));
const order = readOrder(readFileSync(join(SRC, "README.md"), "utf8"));

describe("page folder order", () => {
  it("holds for every relative import under src/", () => {
    const sources = files
      .filter((f) => /\.tsx?$/.test(f))
      .map((path) => ({ path, text: readFileSync(join(SRC, path), "utf8") }));
    expect(sources.length).toBeGreaterThan(0);
    expect(wrongImports(sources, order)).toEqual([]);
  });

  it("names every top folder of src/ once", () => {
    const tops = readdirSync(SRC).filter((name) => statSync(join(SRC, name)).isDirectory());
    expect(order.flat().sort()).toEqual([...tops].sort());
  });

  it("gives every folder of code a README", () => {
    const folders = new Set(files.filter((f) => CODE.test(f)).map((f) => dirname(f)));
    const missing = [...folders].filter((dir) => !existsSync(join(SRC, dir, "README.md")));
    expect(missing).toEqual([]);
  });

  const levels = [["runtime"], ["api", "i18n"], ["auth", "state"], ["pages"]];
  it.each([
    [
      "a lower folder importing a higher one",
      "api/web.ts",
      `import { x } from "../auth/voice";`,
      ["api/web.ts imports auth/voice: up"],
    ],
    [
      "a type-only import up",
      "runtime/a.ts",
      `import type { T } from "../state/types";`,
      ["runtime/a.ts imports state/types: up"],
    ],
    [
      "a re-export up",
      "i18n/index.ts",
      `export * from "../pages/island/x";`,
      ["i18n/index.ts imports pages/island/x: up"],
    ],
    [
      "a dynamic import up",
      "state/a.ts",
      `const m = import("../pages/login/rules");`,
      ["state/a.ts imports pages/login/rules: up"],
    ],
    [
      "a folder beside it on its level",
      "auth/a.ts",
      `import { s } from "../state/types";`,
      ["auth/a.ts imports state/types: sideways"],
    ],
    [
      "a folder missing from the order",
      "pages/a.ts",
      `import "../extra/b";`,
      ['pages/a.ts: "extra" is not in the order'],
    ],
    [
      "imports down, within a folder and from packages",
      "pages/island/a.tsx",
      `import { useState } from "react";\nimport { b } from "./b";\nimport { c } from "../settings/c";\nimport { s } from "../../state/types";\nimport "../../runtime/mount";`,
      [],
    ],
  ])("finds %s", (_name, path, text, expected) => {
    expect(wrongImports([{ path, text }], levels)).toEqual(expected);
  });

  it("reads the README's order line as levels", () => {
    expect(readOrder("Order:\n\n`a ← b, c ← d`\n")).toEqual([["a"], ["b", "c"], ["d"]]);
    expect(() => readOrder("no order here")).toThrow();
  });
});
