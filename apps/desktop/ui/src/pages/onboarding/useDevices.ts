// What the wizard asks native code about sound while it is shown: the devices in use, the
// virtual microphone, and the microphone's level. Every timer stops when the wizard goes.
import { useCallback, useEffect, useRef, useState } from "react";
import { levelSample, type LevelSample } from "../../kit";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import { virtualMicLabel } from "../settings/audio";
import { virtualAudioOf, type DeviceReport, type VirtualAudio } from "./wizard";

export const DEVICE_POLL_MS = 3_000;
export const VMIC_POLL_MS = 4_000;
export const PROBE_PAUSE_MS = 150;

const DEMO_DEVICES: DeviceReport = {
  systemMic: "Microphone (USB Audio)",
  systemPhones: "Headphones (USB Audio)",
  inputs: [{ name: "Microphone (USB Audio)" }, { name: "Tolvera Microfone" }],
  outputs: [{ name: "Headphones (USB Audio)" }, { name: "Tolvera Phone" }],
};

// Read at once and every few seconds; a failed read keeps the last answer.
function usePoll<T>(read: () => Promise<T>, ms: number, enabled: boolean): [T | null, () => void] {
  const [value, setValue] = useState<T | null>(null);
  const readRef = useRef(read);
  readRef.current = read;
  const live = useRef(true);
  const again = useCallback(() => {
    void readRef.current().then(
      (v) => live.current && setValue(() => v),
      () => undefined,
    );
  }, []);
  useEffect(() => {
    live.current = true;
    if (!enabled) return;
    again();
    const timer = setInterval(again, ms);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [again, ms, enabled]);
  return [value, again];
}

export function useDeviceReport(): [DeviceReport | null, () => void] {
  const [report, again] = usePoll(() => nativeCommands.listDevices<DeviceReport>(), DEVICE_POLL_MS, inDesktopShell);
  return [inDesktopShell ? report : DEMO_DEVICES, again];
}

export type VirtualMic = {
  status: VirtualAudio | null;
  // Unknown (null) until the first answer.
  ready: boolean | null;
  linux: boolean;
  busy: boolean;
  msg: string | false | null;
  name: string;
  install: () => void;
};

// The virtual microphone: its status, and whether the cable is present (a failed check
// counts as absent). On Linux the status says whether our own microphone is ready; until it
// answers, the system's platform (`platform`) names it and the cable check says whether it is
// there (both ends listed, the same test).
export function useVirtualMic(platform: string, onInstalled: () => void): VirtualMic {
  const [status, readStatus] = usePoll(
    () => nativeCommands.virtualAudioStatus<unknown>().then(virtualAudioOf),
    VMIC_POLL_MS,
    inDesktopShell,
  );
  const [cable, readCable] = usePoll(
    () =>
      nativeCommands.vbcableStatus<unknown>().then(
        (v) => v === true,
        () => false,
      ),
    VMIC_POLL_MS,
    inDesktopShell,
  );
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState<string | false | null>(null);
  const linux = (status?.platform || platform) === "linux";
  const ready = !inDesktopShell ? true : linux && status ? status.micReady : cable;
  const install = () => {
    if (!inDesktopShell || busy) return;
    setBusy(true);
    setMsg(null);
    void nativeCommands
      .installVbcable<unknown>()
      .then(
        (ok) => setMsg(ok === true ? null : false),
        (e: unknown) => setMsg(String(e)),
      )
      .finally(() => {
        setBusy(false);
        readStatus();
        readCable();
        onInstalled();
      });
  };
  return { status, ready, linux, busy, msg, name: virtualMicLabel(status, platform), install };
}

// The microphone's level, asked again 150 ms after each answer while `on`; a failure reads as
// silence. Outside the shell nothing is measured.
export function useProbeLoop(on: boolean): LevelSample | null {
  const [sample, setSample] = useState<LevelSample | null>(null);
  useEffect(() => {
    if (!on || !inDesktopShell) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const round = () => {
      void nativeCommands.probeInput<unknown>("").then(
        (v) => next(typeof v === "number" && Number.isFinite(v) ? v / 32768 : 0),
        () => next(0),
      );
    };
    const next = (level: number) => {
      if (!live) return;
      setSample(levelSample(Math.min(1, Math.max(0, level))));
      timer = setTimeout(round, PROBE_PAUSE_MS);
    };
    round();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [on]);
  return sample;
}
