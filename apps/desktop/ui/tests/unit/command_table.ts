// The native command table read straight from its file, as the build reads it: the tests hold
// the generated wrappers and the bridge to it rather than to a copy of their own.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { CommandArg, CommandEntry } from "../../src/runtime/generated/commands";

const TABLE = resolve(__dirname, "../../../native/src/shell/commands.table");

function readArg(token: string): CommandArg {
  const match = /^(\w+):(\w+)(?:\((\w+)\))?$/.exec(token);
  if (!match) throw new Error(`commands.table: ${token} is not key:Kind`);
  const [, key, kind, record] = match;
  return record ? { key, kind, record } : { key, kind };
}

export function readCommandTable(): CommandEntry[] {
  return readFileSync(TABLE, "utf8")
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "" && !line.startsWith("#"))
    .map((line) => {
      const [name, context, ...args] = line.split(/\s+/);
      return {
        name,
        context: context as CommandEntry["context"],
        args: args.length === 1 && args[0] === "..." ? "open" : args.map(readArg),
      };
    });
}

export const camelCase = (name: string) => name.replace(/_(.)/g, (_, c: string) => c.toUpperCase());
