// The speaker filter from the island: the account's profile for the microphone in use and
// the enrolment upload.
import { webApiUrl } from "../../api/web";
import type { SpeakerFilter } from "../../api/records";

export type OnlyMeWeb = {
  speakerProfile(device: string): Promise<SpeakerFilter | null>;
  setSpeakerFilter(device: string, on: boolean): Promise<SpeakerFilter | null>;
};

export type TurnOn = "on" | "enroll" | "failed";

// Decides what switching the filter on does, given what the page knows.
export async function turnOnFilter(
  web: OnlyMeWeb | null,
  device: string,
  state: SpeakerFilter | null,
  busy: boolean,
): Promise<{ answer: TurnOn; state: SpeakerFilter | null }> {
  if (!web || !device || !state || busy) return { answer: "failed", state };
  if (!state.enrolled) return { answer: "enroll", state };
  const next = await web.setSpeakerFilter(device, true);
  if (!next) return { answer: "failed", state };
  return { answer: next.enrolled ? "on" : "enroll", state: next };
}

// The host hands raw answers over as a Uint8Array; anything else is no recording.
export function wavBytesOf(v: unknown): Uint8Array | null {
  return v instanceof Uint8Array && v.length > 0 ? v : null;
}

// Uploads the take; "ok", "too_little_voice" or "unavailable".
export async function enrollSpeaker(
  base: string,
  token: string | null,
  sample: { wav: Uint8Array; device: string; durationS: number; source: string; filterOn: boolean },
): Promise<string> {
  if (!base || !token) return "unavailable";
  try {
    const form = new FormData();
    form.set("file", new Blob([sample.wav], { type: "audio/wav" }), "sample.wav");
    form.set("platform", "desktop");
    form.set("device", sample.device.trim().slice(0, 160));
    form.set("durationS", String(sample.durationS));
    form.set("consent", "true");
    form.set("consent_source", sample.source);
    if (sample.filterOn) form.set("filter_on", "true");
    const response = await fetch(webApiUrl(base, "api/translate/speaker-profile"), {
      method: "POST",
      headers: { Authorization: `Bearer ${token}` },
      body: form,
      signal: AbortSignal.timeout(60_000),
    });
    if (response.ok) return "ok";
    return response.status === 422 ? "too_little_voice" : "unavailable";
  } catch {
    return "unavailable";
  }
}
