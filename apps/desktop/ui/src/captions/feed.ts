// The caption feed of the meeting view, fed from native events.
import { readMeetingCaption } from "../state/messages";
import type { CaptionFeedEntry } from "./pairs";
import { FEED_MAX } from "./pairs";

// Adds an entry first, replacing one with the same key, keeping at most FEED_MAX.
export function pushFeed(feed: readonly CaptionFeedEntry[], entry: CaptionFeedEntry): CaptionFeedEntry[] {
  if (entry.text.trim() === "" && entry.src.trim() === "") return feed as CaptionFeedEntry[];
  return [entry, ...feed.filter((e) => e.key !== entry.key)].slice(0, FEED_MAX);
}

// A "vq://meeting-caption" payload as a feed entry.
export function feedEntryOfMeeting(payload: unknown, now: number): CaptionFeedEntry | null {
  const c = readMeetingCaption(payload);
  if (!c) return null;
  return {
    key: `m-${c.seq}-${c.self ? 1 : 0}-${c.lang}`,
    source: "meeting",
    name: c.name,
    self: c.self,
    srcLang: c.srcLang,
    src: c.src,
    text: c.text,
    at: now,
  };
}
