// Rooms for the pages: the session model, the entry card, the room views and the meeting opener.
export * from "./model";
export * from "./display";
export { meetingPath, isSessionError, openMeetingWindow } from "./meeting";
export { SalaStore, type SalaJoinRequest, type SalaModelState, type RoomsWeb } from "./session";
export { useSala, openMeetingFor, sessionView, type SalaSession, type SalaApp, type SalaConn } from "./useSala";
export { MeetEntry, WhereOption, type MeetEntryProps, type Venue } from "./MeetEntry";
export * from "./views";
