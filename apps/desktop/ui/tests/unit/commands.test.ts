import { describe, expect, it } from "vitest";
import { COMMAND_TABLE, commandWrappers } from "../../src/runtime/generated/commands";
import { camelCase, readCommandTable } from "./command_table";

describe("generated command wrappers", () => {
  it("carry the table's commands, contexts and arguments in its order", () => {
    expect(COMMAND_TABLE).toEqual(readCommandTable());
  });

  it("send each command once, under its camelCase name, with its arguments in table order", async () => {
    const sent: { cmd: string; args: unknown }[] = [];
    const wrappers = commandWrappers(<T>(cmd: string, args?: Record<string, unknown>) => {
      sent.push({ cmd, args });
      return Promise.resolve(undefined as T);
    });
    const values = ["v0", "v1", "v2", "v3", "v4", "v5"];
    const table = new Map(readCommandTable().map((entry) => [entry.name, entry]));
    for (const [member, wrapper] of Object.entries(wrappers)) {
      sent.length = 0;
      await (wrapper as (...a: unknown[]) => Promise<unknown>)(...values);
      expect(sent).toHaveLength(1);
      const [{ cmd, args }] = sent;
      const entry = table.get(cmd);
      expect(entry, cmd).toBeDefined();
      expect(member).toBe(camelCase(cmd));
      table.delete(cmd);
      if (entry?.args === "open") {
        expect(args).toBe(values[0]);
      } else if (entry?.args.length === 0) {
        expect(args).toBeUndefined();
      } else {
        expect(args).toEqual(Object.fromEntries(entry?.args.map((arg, i) => [arg.key, values[i]]) ?? []));
      }
    }
    expect([...table.keys()]).toEqual([]);
  });

  it("send optional arguments left out at the end as null, and in between as given", async () => {
    const sent: unknown[] = [];
    const w = commandWrappers(<T>(_cmd: string, args?: Record<string, unknown>) => {
      sent.push(args);
      return Promise.resolve(undefined as T);
    });
    await w.notificationsUpdate("read");
    await w.vcamLoadBankAvatar("a", "v", "u", undefined, 30);
    await w.vcamSetOverlay(undefined, 1, 2);
    expect(sent).toStrictEqual([
      { op: "read", item: null, id: null },
      { avatarId: "a", variation: "v", url: "u", bytes: null, fps: 30 },
      { rgba: undefined, width: 1, height: 2 },
    ]);
  });
});
