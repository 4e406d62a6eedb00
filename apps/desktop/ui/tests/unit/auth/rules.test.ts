import { describe, expect, it } from "vitest";
import { authCallbackParse } from "../../../src/auth/callback";
import { MockBackend, MOCK_TOKEN, MOCK_USER_KEY } from "../../../src/auth/mock";
import { backendMode } from "../../../src/auth/mode";
import { pastCap, tokenSignInTime } from "../../../src/auth/session";
import { profileOf, publicName } from "../../../src/auth/types";
import { effectiveVoiceChoice, readVoiceChoice, voiceIdForChoice, type Voice } from "../../../src/api/voice";
import { makeJwt } from "../../servers/backend";
import { fakeNative } from "./fake_native";

const KEY20 = "k".repeat(20);
const KEY21 = "k".repeat(21);

describe("backend mode", () => {
  it.each([
    ["https://x.test", KEY20, true, "unconfigured"],
    ["https://x.test", KEY20, false, "mock"],
    ["https://x.test", KEY21, true, "supabase"],
    ["https://<project>.test", KEY21, false, "mock"],
    ["https://<project>.test", KEY21, true, "unconfigured"],
    ["ftp://x.test", KEY21, false, "mock"],
  ] as const)("%s with a %s key, release %s", (url, key, release, mode) => {
    expect(backendMode(url, key, release)).toBe(mode);
  });
});

describe("sign-in links", () => {
  const hex32 = "0123456789abcdef0123456789abcdef";
  it.each([
    [`tolvera://auth/callback/?code=C&sb_flow_id=${hex32}`, { kind: "code", code: "C", flowId: hex32 }],
    [`tolvera://auth/callback?code=C&sb_flow_id=${hex32.slice(1)}`, { kind: "code", code: "C", flowId: null }],
    [`tolvera://auth/callback//?code=C&sb_flow_id=${hex32.toUpperCase()}`, { kind: "code", code: "C", flowId: null }],
    ["tolvera://auth/callback#access_token=A&refresh_token=R", { kind: "tokens", accessToken: "A", refreshToken: "R" }],
    ["tolvera://auth/callback#access_token=A", { kind: "missing" }],
    ["tolvera://auth/callback/", { kind: "missing" }],
    ["tolvera://auth/callback?error=denied&code=C", { kind: "error", message: "denied" }],
    ["tolvera://auth/callback#error=x&error_description=Link+expired", { kind: "error", message: "Link expired" }],
    ["tolvera://sala/x", null],
    ["tolvera://auth/callbackx?code=C", null],
    ["https://auth/callback?code=C", null],
    ["not a link", null],
  ])("%s", (link, expected) => {
    expect(authCallbackParse(link)).toEqual(expected);
  });
});

describe("public name", () => {
  const user = (name: string) => ({ name, email: "ana.lima@example.com" });
  it.each([
    [
      "the profile's name",
      profileOf({ display_name: " Ana Lima " }, "u", "ana.lima@example.com"),
      user("Ana L."),
      "Ana Lima",
    ],
    ["a profile without a name: the account's", profileOf({}, "u", "ana.lima@example.com"), user("Ana L."), "Ana L."],
    ["no profile row: the account's", profileOf(null, "u", "ana.lima@example.com"), user("Ana L."), "Ana L."],
    ["no name anywhere: the address's local part", profileOf(null, "u", "ana.lima@example.com"), user(""), "ana.lima"],
    ["a name that is an address counts as none", null, user("ana.lima@example.com"), "ana.lima"],
  ])("%s", (_case, profile, account, expected) => {
    expect(publicName(profile, account)).toBe(expected);
  });
});

describe("session cap", () => {
  const now = 1_800_000_000;
  const DAY = 86_400;
  it.each([
    [now - 61 * DAY, true],
    [now - 59 * DAY, false],
    [now + 61, false],
    [now + 60 - 61 * DAY, true],
  ])("start %i", (start, capped) => {
    expect(pastCap(start, now)).toBe(capped);
  });

  it("takes the earliest positive amr timestamp of the token", () => {
    const token = (amr: unknown) => makeJwt({ sub: "u", amr });
    expect(tokenSignInTime(token([{ timestamp: 50 }, { timestamp: 20 }, { timestamp: 0 }, { timestamp: "5" }]))).toBe(
      20,
    );
    expect(tokenSignInTime(token([{ method: "otp" }]))).toBeNull();
    expect(tokenSignInTime(token("no list"))).toBeNull();
    expect(tokenSignInTime("not.a-jwt!")).toBeNull();
  });
});

describe("voice choice", () => {
  const voice = (id: string, createdAt: string, isActive = false): Voice => ({
    id,
    name: id,
    providerVoiceId: `p-${id}`,
    kind: "cloned",
    createdAt,
    isActive,
  });
  it.each([
    ["own", "own"],
    ["bank:en.x_1:-", "bank:en.x_1:-"],
    [`bank:${"a".repeat(100)}`, `bank:${"a".repeat(100)}`],
    [`bank:${"a".repeat(101)}`, null],
    ["bank:", null],
    ["bank:a b", null],
    ["mine", null],
    [3, null],
  ])("reads %s", (value, expected) => {
    expect(readVoiceChoice(value)).toBe(expected);
  });

  it("resolves to a provider voice id", () => {
    const picks = [
      { gender: "m" as const, providerVoiceId: "m-2", position: 2 },
      { gender: "m" as const, providerVoiceId: "m-1", position: 1 },
    ];
    const voices = [voice("old", "2026-01-01"), voice("new", "2026-02-01")];
    expect(voiceIdForChoice("male", [], [])).toBe("vq-en-m-51");
    expect(voiceIdForChoice("female", [], picks)).toBe("vq-en-f-51");
    expect(voiceIdForChoice("male", [], picks)).toBe("m-1");
    expect(voiceIdForChoice("own", voices, [])).toBe("p-new");
    expect(voiceIdForChoice("own", [voice("old", "2026-01-01", true), voice("new", "2026-02-01")], [])).toBe("p-old");
    expect(voiceIdForChoice("bank:k1", [], [])).toBe("k1");
    expect(voiceIdForChoice("auto", voices, [])).toBe("");
    expect(effectiveVoiceChoice("junk", voices)).toBe("own");
    expect(effectiveVoiceChoice("junk", [])).toBe("auto");
  });
});

describe("demo backend", () => {
  it.each([
    ["000000", "Token has expired or is invalid"],
    ["12345", "Token has expired or is invalid"],
    ["12345678901", "Token has expired or is invalid"],
    ["12a456", "Token has expired or is invalid"],
  ])("refuses the code %s", async (code, message) => {
    await expect(new MockBackend().verifyEmailCode("a@b.test", code)).rejects.toThrow(message);
  });

  it("signs in with the demo token and keeps the user in the vault", async () => {
    const { native, vault } = fakeNative();
    await new MockBackend({ native }).verifyEmailCode(" a@b.test ", "123456");
    expect(JSON.parse(vault.get(MOCK_USER_KEY)!)).toMatchObject({
      id: "demo-user",
      email: "a@b.test",
      accessToken: MOCK_TOKEN,
    });
    const again = new MockBackend({ native });
    expect((await again.getUser())?.accessToken).toBe("fake-badge");
    await again.signOut();
    expect(vault.has(MOCK_USER_KEY)).toBe(false);
  });

  it("checks the second-factor code", async () => {
    const mock = new MockBackend({ mfa: true });
    await mock.verifyEmailCode("a@b.test", "123456");
    expect(await mock.mfaPending()).toBe(true);
    await expect(mock.verifyMfa("000000")).rejects.toThrow("Invalid TOTP code entered");
    await mock.verifyMfa("123456");
    expect(await mock.mfaPending()).toBe(false);
  });
});
