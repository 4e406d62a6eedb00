// Which backend a page talks to: the hosted one, the in-memory demo, or none.

export type BackendMode = "supabase" | "mock" | "unconfigured";

// A real key is longer than any placeholder a build can be left with.
const MIN_KEY_LENGTH = 21;

export function hostedConfigured(address: string, anonKey: string): boolean {
  return address.startsWith("http") && anonKey.length >= MIN_KEY_LENGTH && !address.includes("<");
}

export function backendMode(address: string, anonKey: string, releaseBuild: boolean): BackendMode {
  if (hostedConfigured(address, anonKey)) return "supabase";
  return releaseBuild ? "unconfigured" : "mock";
}
