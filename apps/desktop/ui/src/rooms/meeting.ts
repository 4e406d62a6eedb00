// Opening a meeting of the rooms web application in the native meeting window, signed in
// through a one-time hand-off address when the user is signed in.
import { isRoomId, ROOMS_BASE_URL } from "./model";

export type HandoffWeb = { webHandoffUrl(next: string, target?: "rooms"): Promise<string> };

export type MeetingContext = {
  user: unknown;
  web: HandoffWeb | null;
  renewSession(): Promise<boolean>;
  roomsBase?: string;
};

export type MeetingHost = {
  inShell: boolean;
  openMeeting(room: string, url: string): Promise<unknown>;
  showLogin(): Promise<unknown>;
  toast(text: string): Promise<unknown>;
  openTab(url: string): void;
  log(level: "info" | "warn", event: string, message: string, context: Record<string, unknown>): void;
  translate(key: string): string;
};

export const meetingPath = (room: string) => `/${room === "new" ? "new" : encodeURIComponent(room)}?embed=app`;

export const isSessionError = (text: string) => /unauthorized|session_expired|HTTP 401/i.test(text);

const textOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

type Handoff = { url: string } | { failure: "session" | "handoff" };

export async function handoffMeetingUrl(
  ctx: MeetingContext,
  web: HandoffWeb,
  path: string,
  host: MeetingHost,
): Promise<Handoff> {
  const next = path.split("?")[0];
  try {
    return { url: await web.webHandoffUrl(path, "rooms") };
  } catch (first) {
    const renewed = await ctx.renewSession().catch(() => false);
    if (!renewed && isSessionError(textOf(first))) {
      host.log("warn", "rooms.handoff_failed", textOf(first), { next, reason: "session" });
      return { failure: "session" };
    }
  }
  try {
    return { url: await web.webHandoffUrl(path, "rooms") };
  } catch (second) {
    const reason = isSessionError(textOf(second)) ? "session" : "handoff";
    host.log("warn", "rooms.handoff_failed", textOf(second), { next, reason, retried: true });
    return { failure: reason };
  }
}

// Answers whether a window (or, outside the application, a browser tab) was opened. A room that
// is not a valid code is refused before anything is asked of the server.
export async function openMeetingWindow(ctx: MeetingContext, room: string, host: MeetingHost): Promise<boolean> {
  if (room !== "new" && !isRoomId(room)) {
    host.log("warn", "rooms.invalid_room", "", { length: room.length });
    return false;
  }
  const path = meetingPath(room);
  let url = `${(ctx.roomsBase ?? ROOMS_BASE_URL).replace(/\/+$/, "")}${path}`;
  if (ctx.web && ctx.user) {
    const handoff = await handoffMeetingUrl(ctx, ctx.web, path, host);
    if ("failure" in handoff) {
      if (host.inShell) {
        const key = handoff.failure === "session" ? "meeting.open.session" : "meeting.open.failed";
        await host.toast(host.translate(key)).catch(() => undefined);
        if (handoff.failure === "session") await host.showLogin().catch(() => undefined);
      }
      return false;
    }
    url = handoff.url;
  }
  if (host.inShell) await host.openMeeting(room, url);
  else host.openTab(url);
  return true;
}
