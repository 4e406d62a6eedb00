// No page function over 120 lines: one that long holds a concept that deserves a name (a model
// hook, a pure view, a table), as on the native side.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

// Loaded by Node itself: through the test runner's transform the compiler is slow to arrive.
const ts = createRequire(import.meta.url)("typescript") as typeof import("typescript");

const UI = join(__dirname, "../..");
const LIMIT = 120;
// Over the limit while their split is under way: "file name" lines, dropped once the split lands.
// Only these may be long; nothing else may join them.
const STILL_LONG: string[] = [];

type Long = { name: string; lines: number };

function nameOf(node: import("typescript").Node): string {
  const named = node as { name?: import("typescript").Node };
  if (named.name) return named.name.getText();
  const parent = node.parent;
  if (parent && (ts.isVariableDeclaration(parent) || ts.isPropertyAssignment(parent))) return parent.name.getText();
  return "(anonymous)";
}

// Every function, method, accessor or constructor of `text` longer than `limit` lines.
function longFunctions(file: string, text: string, limit = LIMIT): Long[] {
  const kind = file.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, kind);
  const line = (pos: number) => source.getLineAndCharacterOfPosition(pos).line;
  const found: Long[] = [];
  const visit = (node: import("typescript").Node) => {
    if (ts.isFunctionLike(node) && "body" in node && node.body) {
      const lines = line(node.getEnd()) - line(node.getStart()) + 1;
      if (lines > limit) found.push({ name: nameOf(node), lines });
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

function pageFiles(dir: string, found: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) {
      if (name !== "generated") pageFiles(full, found);
    } else if (/\.tsx?$/.test(name) && !name.endsWith(".d.ts")) found.push(full);
  }
  return found;
}

describe("page function length", () => {
  it(`finds none over ${LIMIT} lines but the ones being split`, () => {
    const long = pageFiles(join(UI, "src")).flatMap((full) => {
      const file = relative(UI, full).split("\\").join("/");
      return longFunctions(file, readFileSync(full, "utf8")).map((f) => `${file} ${f.name}`);
    });
    expect(long.filter((f) => !STILL_LONG.includes(f))).toEqual([]);
  });

  const body = (n: number) => Array.from({ length: n - 2 }, (_, i) => `  const v${i} = ${i};`).join("\n");
  it.each([
    ["a declaration one line over", `function big() {\n${body(LIMIT + 1)}\n}`, [{ name: "big", lines: LIMIT + 1 }]],
    ["a declaration at the limit", `function fits() {\n${body(LIMIT)}\n}`, []],
    [
      "an arrow function by its variable",
      `const view = () => {\n${body(LIMIT + 3)}\n};`,
      [{ name: "view", lines: LIMIT + 3 }],
    ],
    [
      "a method and the class around it",
      `class A {\n  run() {\n${body(LIMIT + 1)}\n  }\n}`,
      [{ name: "run", lines: LIMIT + 1 }],
    ],
    [
      "an object's method inside a long function",
      `function client() {\n  return {\n    get() {\n${body(LIMIT + 1)}\n    },\n  };\n}`,
      [
        { name: "client", lines: LIMIT + 5 },
        { name: "get", lines: LIMIT + 1 },
      ],
    ],
  ])("counts %s", (_name, text, expected) => {
    expect(longFunctions("x.ts", text)).toEqual(expected);
  });
});

// Icons come from the bundled SVG set: many desktops have no emoji or symbol font, and such a
// character drawn as markup text comes out as an empty box.
describe("symbol characters in markup", () => {
  const SYMBOLS = /[\u2300-\u23FF\u2460-\u27BF\u2B00-\u2BFF\u25A0-\u25FF\u{1F000}-\u{1FFFF}]/u;
  function symbolTexts(file: string, text: string): string[] {
    const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
    const found: string[] = [];
    const visit = (node: import("typescript").Node) => {
      const literal = ts.isJsxText(node) || ts.isStringLiteral(node) ? node.text : "";
      if (SYMBOLS.test(literal)) found.push(literal.trim());
      ts.forEachChild(node, visit);
    };
    visit(source);
    return found;
  }

  it("finds none in the pages' markup or strings", () => {
    const found = pageFiles(join(UI, "src"))
      .filter((full) => full.endsWith(".tsx"))
      .flatMap((full) => symbolTexts(full, readFileSync(full, "utf8")).map((s) => `${relative(UI, full)}: ${s}`));
    expect(found).toEqual([]);
  });

  it.each([
    ["a glyph as markup text", "const a = <span>\u25A6</span>;", ["\u25A6"]],
    ["an emoji in a string", 'const b = "\u{1F3A4}";', ["\u{1F3A4}"]],
    ["an arrow between words", "const c = <span>pt \u2192 en</span>;", []],
  ])("%s", (_, text, expected) => {
    expect(symbolTexts("x.tsx", text)).toEqual(expected);
  });
});
