import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WebSocket } from "ws";
import { HostedBackend } from "../../../src/auth/hosted";
import { SESSION_START_KEY } from "../../../src/auth/session";
import { BackendServer, startBackend } from "../../servers/backend";
import { fakeNative } from "./fake_native";

// Real servers on a shared, loaded machine: give each test room beyond the default.
vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });

// Node 20 has no WebSocket of its own; the client library wants one for its realtime part.
(globalThis as { WebSocket?: unknown }).WebSocket ??= WebSocket;

// Conditions are awaited generously: these tests must hold on a loaded machine.
const eventually = <T>(read: () => T) => expect.poll(read, { timeout: 20_000, interval: 20 });

const ANON_KEY = "anon-key-of-the-local-test-server";
const DAY = 86_400;

let server: BackendServer;
beforeEach(async () => {
  server = await startBackend();
});
afterEach(() => server.close());

function backend(now?: () => number) {
  const fake = fakeNative();
  const lines: string[] = [];
  const hosted = new HostedBackend(server.url, ANON_KEY, { native: fake.native, log: (l) => lines.push(l), now });
  return { hosted, lines, ...fake };
}

async function signInWithCode(hosted: HostedBackend, email: string) {
  await hosted.signInWithMagicLink(email, "https://web.test/auth/desktop");
  await hosted.verifyEmailCode(email, server.codes.get(email)!);
}

const vaultText = (vault: Map<string, string>) => [...vault.values()].join("\n");

describe("hosted sign-in session", () => {
  it("keeps the session in the vault and nowhere else, and ends it on sign-out", async () => {
    const { hosted, vault, calls } = backend();
    await signInWithCode(hosted, "ana@example.com");
    const user = await hosted.getUser();
    expect(user).toMatchObject({ email: "ana@example.com", name: "Test Person" });
    expect(vaultText(vault)).toContain(user!.accessToken);
    expect(Number(vault.get(SESSION_START_KEY))).toBeGreaterThan(0);

    // A new page (a restart) finds the session through the vault alone.
    const again = new HostedBackend(server.url, ANON_KEY, { native: { ...backend().native, ...pick(vault, calls) } });
    expect((await again.getUser())?.email).toBe("ana@example.com");

    await hosted.signOut();
    expect(vaultText(vault)).not.toContain(user!.accessToken);
    expect(vault.has(SESSION_START_KEY)).toBe(false);
    expect(await hosted.getUser()).toBeNull();
  });

  it("reports the backend's message for a wrong code", async () => {
    const { hosted } = backend();
    await hosted.signInWithMagicLink("bo@example.com", "https://web.test/auth/desktop");
    await expect(hosted.verifyEmailCode("bo@example.com", "000001")).rejects.toThrow("Token has expired or is invalid");
    expect(await hosted.getUser()).toBeNull();
  });

  it("exchanges a PKCE code from a sign-in link, dropping a malformed flow id", async () => {
    for (const extra of ["", `&sb_flow_id=${"f".repeat(31)}`, `&sb_flow_id=${"F".repeat(32)}`]) {
      const { hosted } = backend();
      const start = new URL(await hosted.signInWithGoogleUrl("https://web.test/auth/desktop"));
      expect(start.searchParams.get("provider")).toBe("google");
      expect(start.searchParams.get("redirect_to")).toBe("https://web.test/auth/desktop");
      const code = server.grantCode(start.searchParams.get("code_challenge")!, "cy@example.com");
      expect(await hosted.handleAuthCallback(`tolvera://auth/callback/?code=${code}${extra}`)).toBe(true);
      expect((await hosted.getUser())?.email).toBe("cy@example.com");
    }
  });

  it("signs in from a link that carries the tokens themselves", async () => {
    const first = backend();
    await signInWithCode(first.hosted, "tk@example.com");
    const { access_token, refresh_token } = JSON.parse(
      vaultText(first.vault)
        .split("\n")
        .find((v) => v.startsWith("{"))!,
    );
    const { hosted, vault } = backend();
    const link = `tolvera://auth/callback#access_token=${access_token}&refresh_token=${refresh_token}`;
    expect(await hosted.handleAuthCallback(link)).toBe(true);
    expect((await hosted.getUser())?.email).toBe("tk@example.com");
    expect(Number(vault.get(SESSION_START_KEY))).toBeGreaterThan(0);
  });

  it("ends the session locally when the server no longer knows it", async () => {
    const { hosted, vault, calls, lines } = backend();
    await signInWithCode(hosted, "di@example.com");
    server.forgetRefreshTokens();
    expect(await hosted.renewSession()).toBeNull();
    expect(lines).toContain("[auth] sessão encerrada no servidor: login novo");
    expect(vault.has(SESSION_START_KEY)).toBe(false);
    expect(calls).toContain("auth_changed");
    expect(await hosted.getUser()).toBeNull();
  });

  it("renews a live session with a new token", async () => {
    const { hosted } = backend();
    await signInWithCode(hosted, "ed@example.com");
    const before = await hosted.getUser();
    const after = await hosted.renewSession();
    expect(after?.email).toBe("ed@example.com");
    expect(after?.accessToken).not.toBe(before?.accessToken);
  });

  it("caps a session 61 days after the sign-in that began it, not 59", async () => {
    const now = Math.floor(Date.now() / 1000);
    for (const [days, capped] of [
      [61, true],
      [59, false],
    ] as const) {
      server.signInAt = now - days * DAY;
      const { hosted, vault, calls, lines } = backend(() => now);
      await signInWithCode(hosted, `cap${days}@example.com`);
      expect((await hosted.getUser()) === null).toBe(capped);
      expect(lines.includes("[auth] sessão passou de 60 dias: login novo pelo navegador")).toBe(capped);
      expect(calls.includes("auth_changed")).toBe(capped);
      expect(vault.has(SESSION_START_KEY)).toBe(!capped);
    }
  });

  it("falls back to the stored start time when the token tells none", async () => {
    const now = Math.floor(Date.now() / 1000);
    server.omitAmr = true;
    const { hosted, vault, lines } = backend(() => now);
    await signInWithCode(hosted, "noamr@example.com");
    vault.delete(SESSION_START_KEY);
    expect(await hosted.getUser()).not.toBeNull();
    expect(vault.get(SESSION_START_KEY)).toBe(String(now));
    vault.set(SESSION_START_KEY, String(now - 59 * DAY));
    expect(await hosted.getUser()).not.toBeNull();
    vault.set(SESSION_START_KEY, String(now - 61 * DAY));
    expect(await hosted.getUser()).toBeNull();
    expect(lines).toEqual(["[auth] sessão passou de 60 dias: login novo pelo navegador"]);
  });

  it("verifies the second factor with the first verified authenticator", async () => {
    server.addAccount("fa@example.com", { factorId: "factor-1", totp: "424242" });
    const { hosted } = backend();
    await signInWithCode(hosted, "fa@example.com");
    expect(await hosted.mfaPending()).toBe(true);
    await expect(hosted.verifyMfa("111111")).rejects.toThrow("Invalid TOTP code entered");
    await hosted.verifyMfa("424242");
    expect(await hosted.mfaPending()).toBe(false);
  });

  it("reads the profile row, or a default one without it", async () => {
    const { hosted } = backend();
    await signInWithCode(hosted, "pr@example.com");
    const user = (await hosted.getUser())!;
    expect(await hosted.getProfile()).toMatchObject({ displayName: "pr@example.com", plan: "free" });
    server.rows.vq_profiles = [{ id: user.id, display_name: "Pri", plan: "pro", plan_minutes: 600 }];
    expect(await hosted.getProfile()).toMatchObject({ displayName: "Pri", plan: "pro", planMinutes: 600 });
  });
});

describe("hosted account data", () => {
  it("lists, activates, renames and deletes only the user's own voices", async () => {
    const { hosted } = backend();
    await signInWithCode(hosted, "vo@example.com");
    const me = (await hosted.getUser())!.id;
    server.rows.vq_voices = [
      { id: "v1", user_id: me, name: "Old", voice_id: "el-1", created_at: "2026-01-01", is_active: true },
      { id: "v2", user_id: me, name: "New", provider_voice_id: " gen-2 ", kind: "generic", created_at: "2026-02-01" },
      { id: "v3", user_id: me, name: "Elsewhere", voice_id: "x", provider: "other", created_at: "2026-03-01" },
      { id: "v9", user_id: "someone-else", name: "Theirs", voice_id: "t", created_at: "2026-01-05", is_active: true },
    ];
    expect((await hosted.listVoices()).map((v) => [v.id, v.providerVoiceId, v.kind])).toEqual([
      ["v2", "gen-2", "generic"],
      ["v1", "el-1", "cloned"],
    ]);
    await hosted.setActiveVoice("v2");
    const active = () => server.rows.vq_voices.filter((r) => r.is_active).map((r) => r.id);
    expect(active()).toEqual(["v2", "v9"]);
    await hosted.renameVoice("v2", `  ${"n".repeat(70)}  `);
    expect(server.rows.vq_voices.find((r) => r.id === "v2")?.name).toBe("n".repeat(60));
    await hosted.deleteVoice("v9");
    await hosted.deleteVoice("v1");
    expect(server.rows.vq_voices.map((r) => r.id)).toEqual(["v2", "v3", "v9"]);
  });

  it("reads and marks the island tour on the user's profile row", async () => {
    const { hosted } = backend();
    await signInWithCode(hosted, "tour@example.com");
    expect(await hosted.islandTourSeen()).toBeNull();
    expect(await hosted.markIslandTourSeen()).toBe(false);
    server.rows.vq_profiles = [{ id: (await hosted.getUser())!.id, island_tour_seen: false }];
    expect(await hosted.islandTourSeen()).toBe(false);
    expect(await hosted.markIslandTourSeen()).toBe(true);
    expect(await hosted.islandTourSeen()).toBe(true);
  });

  it("signs the address of a voice's own recording, and of no one else's", async () => {
    const { hosted } = backend();
    await signInWithCode(hosted, "rec@example.com");
    const me = (await hosted.getUser())!.id;
    server.rows.vq_voices = [
      { id: "v1", user_id: me, recording_id: "r1" },
      { id: "v2", user_id: "other", recording_id: "r2" },
      { id: "v3", user_id: me },
    ];
    server.rows.vq_recordings = [
      { id: "r1", storage_path: `${me}/a.webm` },
      { id: "r2", storage_path: "other/b.webm" },
    ];
    const url = await hosted.voiceRecordingUrl("v1");
    expect(url).toBe(`${server.url}/storage/v1/object/sign/vq-voice-recordings/${me}/a.webm?token=t600`);
    expect(await hosted.voiceRecordingUrl("v2")).toBeNull();
    expect(await hosted.voiceRecordingUrl("v3")).toBeNull();
  });

  it("stores samples under fresh names in the user's folder, by their type", async () => {
    const { hosted } = backend();
    await signInWithCode(hosted, "up@example.com");
    const me = (await hosted.getUser())!.id;
    const cases: [string, string, string][] = [
      ["audio/mp4", "m4a", "audio/mp4"],
      ["audio/ogg;codecs=opus", "ogg", "audio/ogg;codecs=opus"],
      ["audio/wav", "wav", "audio/wav"],
      ["", "webm", "audio/webm"],
    ];
    for (const [type, extension, stored] of cases) {
      const path = await hosted.uploadVoiceSample(new Blob(["sample"], { type }));
      expect(path).toMatch(new RegExp(`^${me}/[0-9a-f-]{36}\\.${extension}$`));
      expect(server.objects.get(`vq-voice-recordings/${path}`)).toMatchObject({ type: stored, upsert: "false" });
    }
  });

  it("opens a row watch only when it was not cancelled first, and removes it on cancel", async () => {
    const { hosted } = backend();
    await signInWithCode(hosted, "rt@example.com");
    const me = (await hosted.getUser())!.id;
    hosted.watchPhoneCall("call-0", () => undefined)();
    const cancel = hosted.watchPhoneOffers(me, () => undefined);
    const topics = () => hosted.client.getChannels().map((c) => c.topic);
    await eventually(topics).toEqual([`realtime:vq-phone-offers:${me}`]);
    cancel();
    await eventually(topics).toEqual([]);
    await hosted.client.realtime.disconnect();
  });

  it("needs a signed-in user", async () => {
    const { hosted } = backend();
    await expect(hosted.listVoices()).rejects.toThrow("not signed in");
    expect(await hosted.getProfile()).toBeNull();
  });
});

function pick(vault: Map<string, string>, calls: string[]) {
  return {
    kvGet: async (key: string) => (calls.push(`kv_get ${key}`), vault.get(key) ?? null),
    kvSet: async (key: string, value: string) => (vault.set(key, value), null),
    kvRemove: async (key: string) => (vault.delete(key), null),
  };
}
