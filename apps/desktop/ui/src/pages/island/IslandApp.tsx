import { useEffect, useState } from "react";
import { inDesktopShell, nativeCommands, nativeEvents } from "../../runtime/bridge";

type EngineStatus = { status?: string } & Record<string, unknown>;

// The island until its full views land: the engine's status, read first and then followed.
export function IslandApp() {
  const [status, setStatus] = useState<EngineStatus | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!inDesktopShell) {
      setStatus({ status: "idle" });
      return;
    }
    const stops: Promise<() => void>[] = [];
    nativeCommands
      .getState<EngineStatus>()
      .then((value) => setStatus((current) => current ?? value))
      .catch((e) => setError(String(e)));
    stops.push(nativeEvents.onState<EngineStatus>((value) => setStatus(value)));
    return () => stops.forEach((stop) => void stop.then((f) => f()).catch(() => undefined));
  }, []);

  return (
    <div data-island className="flex h-full items-center justify-center p-2">
      <div className="flex w-full items-center gap-2 rounded-pill bg-surface px-4 py-3 text-ink shadow-island">
        <span
          className={`h-2.5 w-2.5 rounded-pill ${status?.status === "running" ? "bg-accent" : "bg-control-off"}`}
        />
        <span data-testid="engine-status" className="font-head text-h3">
          {error ?? status?.status ?? "…"}
        </span>
      </div>
    </div>
  );
}
