import { describe, expect, it } from "vitest";
import { createBridge } from "../../src/runtime/bridge";
import type { EventRecord, Host } from "../../src/runtime/host";
import { readCommandTable } from "./command_table";

// A scripted host: records invocations and emits, answers from a table, delivers events.
function scriptedHost(answers: Record<string, unknown | Error> = {}) {
  const invoked: { cmd: string; args: unknown }[] = [];
  const emitted: { event: string; payload: unknown }[] = [];
  const listeners = new Map<number, { event: string; handler: (r: EventRecord) => void }>();
  let next = 1;
  const host: Host = {
    label: "main",
    invoke: (cmd, args) => {
      invoked.push({ cmd, args });
      const answer = answers[cmd];
      return answer instanceof Error ? Promise.reject(answer.message) : Promise.resolve(answer ?? null);
    },
    listen: (event, handler) => {
      const id = next++;
      listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten: (_event, id) => {
      listeners.delete(id);
      return Promise.resolve();
    },
    emit: (event, payload) => {
      emitted.push({ event, payload });
      return Promise.resolve();
    },
    emitTo: () => Promise.resolve(),
  };
  const deliver = (event: string, payload: unknown) =>
    [...listeners.entries()]
      .filter(([, l]) => l.event === event)
      .forEach(([id, l]) => l.handler({ event, id, payload }));
  return { host, invoked, emitted, deliver };
}

// Every command of the native table, as the wrappers must send it.
const INDEX = readCommandTable().map((entry) => entry.name);

describe("command wrappers", () => {
  it("send the argument objects the commands read", async () => {
    const { host, invoked } = scriptedHost();
    const { nativeCommands: n, vcamCommands: v } = createBridge(host);
    const cases: [() => Promise<unknown>, string, unknown][] = [
      [() => n.openWindow("agenda"), "open_window", { kind: "agenda", params: null }],
      [() => n.openWindow("sala", { room: "x" }), "open_window", { kind: "sala", params: { room: "x" } }],
      [
        () => n.setOriginalMode(true, false),
        "set_original_mode",
        { hearOriginal: true, originalBed: false, originalBedLevel: null, captionLevel: null },
      ],
      [
        () => n.setOriginalMode(false, true, 0.5, 0),
        "set_original_mode",
        { hearOriginal: false, originalBed: true, originalBedLevel: 0.5, captionLevel: 0 },
      ],
      [() => v.setDelay(1234.6), "vcam_set_delay", { ms: 1235 }],
      [() => v.setDelay(-20), "vcam_set_delay", { ms: 0 }],
      [() => n.openWeb(), "open_web", { path: null }],
      [() => n.notifications("read"), "notifications_update", { op: "read", item: null, id: null }],
      [() => n.calibStart(), "calib_start", { holdMic: false }],
      [() => n.start(), "start_translation", {}],
      [() => n.quit(), "quit_app", {}],
      [() => v.status(), "vcam_status", {}],
      [
        () => v.loadBankAvatar("a", "v1", "https://x", 10),
        "vcam_load_bank_avatar",
        { avatarId: "a", variation: "v1", url: "https://x", bytes: 10, fps: null },
      ],
      [() => n.kvSet("k", "v"), "kv_set", { key: "k", value: "v" }],
    ];
    for (const [call, cmd, args] of cases) {
      invoked.length = 0;
      await call();
      expect(invoked).toEqual([{ cmd, args }]);
    }
  });

  it("wrap every command of the table exactly once", async () => {
    const { host, invoked } = scriptedHost();
    const { nativeCommands, vcamCommands } = createBridge(host);
    const members = [...Object.entries(nativeCommands), ...Object.entries(vcamCommands)].filter(
      ([name]) => name !== "toast" && name !== "onStatus",
    );
    for (const [, wrapper] of members) await (wrapper as (...a: unknown[]) => Promise<unknown>)("x", "y", 1, 2);
    const sent = invoked.map((i) => i.cmd).sort();
    expect(sent).toEqual([...INDEX].sort());
    expect(new Set(sent).size).toBe(sent.length);
  });

  it("pass answers and refusals through unchanged", async () => {
    const { host } = scriptedHost({ get_state: { status: "idle" }, open_url: new Error("only http(s) urls") });
    const { nativeCommands } = createBridge(host);
    await expect(nativeCommands.getState()).resolves.toEqual({ status: "idle" });
    await expect(nativeCommands.openUrl("ftp://x")).rejects.toBe("only http(s) urls");
  });

  it("toast emits to every window and invokes nothing", async () => {
    const { host, invoked, emitted } = scriptedHost();
    await createBridge(host).nativeCommands.toast("x");
    expect(emitted).toEqual([{ event: "vq://toast", payload: "x" }]);
    expect(invoked).toEqual([]);
  });
});

describe("event subscriptions", () => {
  it("unwrap payloads as each event defines", async () => {
    const { host, deliver } = scriptedHost();
    const { nativeEvents, vcamCommands } = createBridge(host);
    const got: [string, unknown][] = [];
    await nativeEvents.onMicReopened((p) => got.push(["mic", p]));
    await nativeEvents.onPanelOpen((p) => got.push(["panel", p]));
    await nativeEvents.onAuth((p) => got.push(["auth", p]));
    await nativeEvents.onState((p) => got.push(["state", p]));
    await vcamCommands.onStatus((p) => got.push(["vcam", p]));
    deliver("vq://mic-reopened", null);
    deliver("vq://mic-reopened", { device: "USB" });
    deliver("vq://panel-open", null);
    deliver("vq://panel-open", { room: "r" });
    deliver("vq://auth", null);
    deliver("vq://state", { status: "running" });
    deliver("vcam-status", { enabled: true });
    expect(got).toEqual([
      ["mic", ""],
      ["mic", "USB"],
      ["panel", {}],
      ["panel", { room: "r" }],
      ["auth", undefined],
      ["state", { status: "running" }],
      ["vcam", { enabled: true }],
    ]);
  });

  it("stop calling back after unsubscribe", async () => {
    const { host, deliver } = scriptedHost();
    const seen: unknown[] = [];
    const stop = await createBridge(host).nativeEvents.onLog((p) => seen.push(p));
    deliver("vq://log", "a");
    stop();
    await Promise.resolve();
    deliver("vq://log", "b");
    expect(seen).toEqual(["a"]);
  });
});

describe("outside the desktop shell", () => {
  it("reports no shell and rejects every wrapper at once", async () => {
    const { inDesktopShell, nativeCommands, vcamCommands, nativeEvents } = createBridge(undefined);
    expect(inDesktopShell).toBe(false);
    await expect(nativeCommands.getState()).rejects.toBeTruthy();
    await expect(nativeCommands.toast("x")).rejects.toBeTruthy();
    await expect(vcamCommands.setDelay(1)).rejects.toBeTruthy();
    await expect(nativeEvents.onState(() => undefined)).rejects.toBeTruthy();
  });
});
