// The start-issue model as a hook: follows the engine view and runs the 1 s clock only while
// a retry, a connection time or a server estimate is pending.
import { useEffect, useMemo, useState } from "react";
import { logEvent } from "../../api/logs";
import type { EngineShell } from "../../state/types";
import { StartIssueTracker, type StartIssue } from "./issues";

export type StartIssueModel = { issue: StartIssue | null; cancel: () => void; noteManualStart: () => void };

export function useStartIssue(engine: EngineShell): StartIssueModel {
  const [, setTick] = useState(0);
  const bump = () => setTick((n) => n + 1);
  const tracker = useMemo(
    () =>
      new StartIssueTracker({
        start: () => void engine.start().catch(() => undefined),
        stop: () => void engine.stop().catch(() => undefined),
        report: (level, event, message, context) =>
          void Promise.resolve(logEvent(level, event, message, context)).catch(() => undefined),
      }),
    // The engine's operations are stable for the life of the view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  const { state, sessions } = engine;
  useEffect(() => {
    tracker.observe(
      {
        status: state.status,
        errorCode: state.errorCode,
        error: state.error,
        micIssue: state.micIssue,
        passthrough: state.passthrough,
        sessions: { room: sessions.room, out: sessions.out, in: sessions.in },
      },
      Date.now(),
    );
    bump();
  }, [tracker, state, sessions]);
  const clock = tracker.clockNeeded;
  useEffect(() => {
    if (!clock) return;
    const id = window.setInterval(() => {
      tracker.tick(Date.now());
      bump();
    }, 1_000);
    return () => window.clearInterval(id);
  }, [tracker, clock]);
  return {
    issue: tracker.issue(Date.now()),
    cancel: () => {
      tracker.cancel();
      bump();
    },
    noteManualStart: () => {
      tracker.noteManualStart();
      bump();
    },
  };
}
