import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WebSocket } from "ws";
import { AppSession, type AppEvents, type AppNative } from "../../../src/auth/app";
import { HostedBackend } from "../../../src/auth/hosted";
import { MockBackend } from "../../../src/auth/mock";
import type { Backend } from "../../../src/auth/types";
import { BackendServer, startBackend } from "../../servers/backend";
import { fakeNative } from "./fake_native";

// Real servers on a shared, loaded machine: give each test room beyond the default.
vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });

// Conditions are awaited generously: these tests must hold on a loaded machine.
const eventually = <T>(read: () => T) => expect.poll(read, { timeout: 20_000, interval: 20 });

(globalThis as { WebSocket?: unknown }).WebSocket ??= WebSocket;
const ANON_KEY = "anon-key-of-the-local-test-server";

// The desktop shell as the application context sees it: commands recorded, events deliverable.
function fakeShell(info: Record<string, unknown>) {
  const { native: vault, calls, vault: store } = fakeNative();
  const links: string[] = [];
  const runtimes: Record<string, unknown>[] = [];
  const opened: string[] = [];
  const handlers: Record<string, (() => void)[]> = { auth: [], link: [], signOut: [] };
  const native: AppNative = {
    ...vault,
    appInfo: async () => info,
    setRuntime: async (runtime) => void runtimes.push(runtime as Record<string, unknown>),
    takeDeepLinks: async () => links.splice(0),
    openUrl: async (url) => void opened.push(url),
  };
  const on = (name: string) => async (callback: () => void) => {
    handlers[name].push(callback);
    return () => void (handlers[name] = handlers[name].filter((h) => h !== callback));
  };
  const events: AppEvents = { onAuth: on("auth"), onDeepLink: on("link"), onSignOut: on("signOut") };
  const emit = (name: string) => handlers[name].forEach((h) => h());
  return { native, events, calls, store, links, runtimes, opened, emit };
}

let server: BackendServer;
beforeEach(async () => {
  server = await startBackend();
});
afterEach(() => server.close());

function hostedInfo(extra: Record<string, unknown> = {}) {
  return {
    supabaseUrl: server.url,
    supabaseAnonKey: ANON_KEY,
    webUrl: "https://web.test",
    releaseBuild: true,
    ...extra,
  };
}

async function started(
  info: Record<string, unknown>,
  make?: (shell: ReturnType<typeof fakeShell>) => Backend,
  clock?: { t: number },
) {
  const shell = fakeShell(info);
  const backendFor = () =>
    make ? make(shell) : new HostedBackend(server.url, ANON_KEY, { native: shell.native, log: () => {} });
  const app = new AppSession(
    { native: shell.native, events: shell.events, backendFor, now: clock && (() => clock.t) },
    true,
  );
  await app.start();
  return { app, shell };
}

describe("application context", () => {
  it("shows the unconfigured screen for a release build without a real key", async () => {
    const { app } = await started({
      supabaseUrl: "https://x.test",
      supabaseAnonKey: "k".repeat(20),
      releaseBuild: true,
    });
    expect(app.get()).toMatchObject({ ready: true, configMissing: true, backend: null });
  });

  it("signs in from a sign-in link once, and tells native code", async () => {
    const { app, shell } = await started(hostedInfo());
    const backend = app.get().backend as HostedBackend;
    const start = new URL(await backend.signInWithGoogleUrl("https://web.test/auth/desktop"));
    const code = server.grantCode(start.searchParams.get("code_challenge")!, "link@example.com");
    const link = `tolvera://auth/callback/?code=${code}`;
    shell.links.push("tolvera://sala/abc-defg-hij", link);
    shell.emit("link");
    await eventually(() => app.get().user?.email).toBe("link@example.com");
    await eventually(() => shell.calls.filter((c) => c === "auth_changed")).toHaveLength(1);
    // The same link again is not exchanged a second time (it would fail and show an error).
    const errors: (string | null)[] = [];
    app.subscribe(() => errors.push(app.get().authError));
    shell.links.push(link, "tolvera://auth/callback?error_description=After+the+repeat");
    shell.emit("link");
    // Links are taken in order: once the next one shows, the repeat has had its turn.
    await eventually(() => app.get().authError).toBe("After the repeat");
    expect(errors.filter((e) => e !== null && e !== "After the repeat")).toEqual([]);
  });

  it("shows a failed sign-in link's text as the auth error", async () => {
    const { app, shell } = await started(hostedInfo());
    shell.links.push("tolvera://auth/callback?error_description=Email+link+is+invalid");
    shell.emit("link");
    await eventually(() => app.get().authError).toBe("Email link is invalid");
  });

  it("pushes the account to native code whenever it changes", async () => {
    const { app, shell } = await started(hostedInfo({ serverUrlOverride: "wss://pod.test" }));
    expect(shell.runtimes.at(-1)).toEqual({
      serverUrl: "wss://pod.test",
      token: "",
      voiceId: "",
      signedIn: false,
      userEmail: "",
    });
    await app.signInWithMagicLink("rt@example.com");
    await app.verifyEmailCode("rt@example.com", server.codes.get("rt@example.com")!);
    const user = app.get().user!;
    expect(shell.runtimes.at(-1)).toEqual({
      serverUrl: "wss://pod.test",
      token: user.accessToken,
      voiceId: "",
      signedIn: true,
      userEmail: "rt@example.com",
    });
    app.setVoiceChoice("male");
    expect(shell.runtimes.at(-1)).toMatchObject({ voiceId: "vq-en-m-51" });
    const count = shell.runtimes.length;
    app.clearAuthError();
    expect(shell.runtimes).toHaveLength(count);
  });

  it("takes the voice last chosen on the web application, and saves a new choice there", async () => {
    server.web.set("/api/translate/voices/last", { status: 200, body: { choice: "female" } });
    const { app, shell } = await started(hostedInfo({ webUrl: server.url }));
    await app.signInWithMagicLink("lv@example.com");
    await app.verifyEmailCode("lv@example.com", server.codes.get("lv@example.com")!);
    await eventually(() => shell.runtimes.at(-1)?.voiceId).toBe("vq-en-f-51");
    expect(app.get().lastVoice).toBe("female");
    app.setVoiceChoice("bank:en.x");
    await eventually(() => server.received.find((r) => r.method === "PUT")?.body).toEqual({ choice: "bank:en.x" });
    expect(shell.runtimes.at(-1)?.voiceId).toBe("en.x");
  });

  it("uses the demo pod when the demo backend lists one", async () => {
    const { app, shell } = await started({ releaseBuild: false }, (s) => new MockBackend({ native: s.native }));
    await app.verifyEmailCode("demo@example.com", "123456");
    expect(shell.runtimes.at(-1)).toMatchObject({ serverUrl: "ws://127.0.0.1:8010" });
  });

  it("reopens the same Google address within 8 minutes, and a new one after", async () => {
    const clock = { t: 1_000_000 };
    const { app, shell } = await started(hostedInfo(), undefined, clock);
    await app.signInWithGoogle();
    const first = shell.opened[0];
    const url = new URL(first);
    expect(url.origin + url.pathname).toBe("https://web.test/auth/desktop/google");
    expect(new URL(url.searchParams.get("fallback")!).searchParams.get("provider")).toBe("google");
    clock.t += 479_999;
    await app.reopenGoogle();
    expect(shell.opened[1]).toBe(first);
    clock.t += 1;
    await app.reopenGoogle();
    expect(shell.opened[2]).not.toBe(first);
  });

  it("signs out on the tray's request and clears the vault", async () => {
    const { app, shell } = await started(hostedInfo());
    await app.signInWithMagicLink("so@example.com");
    await app.verifyEmailCode("so@example.com", server.codes.get("so@example.com")!);
    const token = app.get().user!.accessToken;
    const before = shell.calls.length;
    shell.emit("signOut");
    await eventually(() => [...shell.store.values()].some((v) => v.includes(token))).toBe(false);
    await eventually(() => app.get().user).toBeNull();
    await eventually(() => shell.calls.slice(before).includes("auth_changed")).toBe(true);
  });
});
