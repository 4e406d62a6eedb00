// React faces of the camera model, shared by the settings window and the island's camera card.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { inDesktopShell, vcamCommands } from "../../runtime/bridge";
import {
  PREVIEW_HEIGHT,
  PREVIEW_WIDTH,
  PreviewPoller,
  previewWanted,
  VcamControls,
  VcamStatusStore,
  type VcamPending,
  type VcamStatus,
} from "./camera";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);
const asStatus = (v: unknown): VcamStatus | null => (v && typeof v === "object" ? (v as VcamStatus) : null);

// Outside the application the page shows a canned camera, chosen by the query (?vcam=off hides it).
function cannedStatus(): VcamStatus | null {
  const q = typeof location === "undefined" ? null : new URLSearchParams(location.search).get("vcam");
  if (q === "off") return null;
  return {
    supported: true,
    installed: q !== "missing",
    enabled: q === "live",
    state: q === "live" ? "live" : q === "missing" ? "notInstalled" : "off",
    source: "camera",
    bankReady: false,
    bankAvatar: null,
  };
}

const store = new VcamStatusStore();
let started = false;

// The first user inside the application asks once, then every "vcam-status" event replaces it.
function startStore() {
  if (started) return;
  started = true;
  if (!inDesktopShell) return store.set(cannedStatus());
  vcamCommands.status().then(
    (s) => store.get() === null && store.set(asStatus(s)),
    () => undefined,
  );
  quiet(vcamCommands.onStatus((s) => store.set(asStatus(s))));
}

export function useVcamStatus(): VcamStatus | null {
  useEffect(startStore, []);
  return useSyncExternalStore(store.subscribe, store.get);
}

export type VcamControlsHook = {
  status: VcamStatus | null;
  pending: VcamPending;
  failed: boolean;
  setEnabled: VcamControls["setEnabled"];
  setSource: VcamControls["setSource"];
  setCamera: VcamControls["setCamera"];
  install: VcamControls["install"];
  openPrivacy: VcamControls["openPrivacy"];
};

const offShell = () => Promise.reject(new Error("outside the application"));

export function useVcamControls(): VcamControlsHook {
  const status = useVcamStatus();
  const controls = useMemo(
    () =>
      new VcamControls(
        inDesktopShell
          ? {
              setEnabled: (on) => vcamCommands.setEnabled(on),
              setSource: (source) => vcamCommands.setSource(source),
              setCamera: (id) => vcamCommands.setCamera(id),
              install: () => vcamCommands.install(),
              openPrivacy: () => vcamCommands.openPrivacy(),
            }
          : {
              setEnabled: offShell,
              setSource: offShell,
              setCamera: offShell,
              install: offShell,
              openPrivacy: offShell,
            },
        store,
      ),
    [],
  );
  const [, redraw] = useState(0);
  useEffect(() => controls.subscribe(() => redraw((n) => n + 1)), [controls]);
  return {
    status,
    pending: controls.pending,
    failed: controls.failed,
    setEnabled: controls.setEnabled,
    setSource: controls.setSource,
    setCamera: controls.setCamera,
    install: controls.install,
    openPrivacy: controls.openPrivacy,
  };
}

export function vcamTurnOff(): Promise<void> {
  if (!inDesktopShell) return Promise.resolve();
  return vcamCommands.setEnabled(false).then(
    (s) => void (asStatus(s) && store.set(asStatus(s))),
    () => undefined,
  );
}

export type Webcam = { id: string; name: string };

export function useCameraList(list: boolean): Webcam[] {
  const [cameras, setCameras] = useState<Webcam[]>([]);
  useEffect(() => {
    if (!list || !inDesktopShell) return;
    let live = true;
    vcamCommands.listCameras().then(
      (answer) =>
        live &&
        setCameras(
          Array.isArray(answer)
            ? answer.filter((c): c is Webcam => typeof c?.id === "string" && typeof c?.name === "string")
            : [],
        ),
      () => live && setCameras([]),
    );
    return () => {
      live = false;
    };
  }, [list]);
  return cameras;
}

// Draws the camera's small preview into a canvas while the camera shows something.
export function useVcamPreview(status: VcamStatus | null) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [empty, setEmpty] = useState(true);
  const wanted = previewWanted(status);
  useEffect(() => {
    if (!wanted || !inDesktopShell) return setEmpty(true);
    const poller = new PreviewPoller({
      read: () => vcamCommands.preview(),
      hidden: () => document.visibilityState === "hidden",
      draw: (frame) => {
        setEmpty(frame === null);
        const ctx = frame && canvas.current?.getContext("2d");
        if (ctx && frame) ctx.putImageData(new ImageData(frame, PREVIEW_WIDTH, PREVIEW_HEIGHT), 0, 0);
      },
      setTimeout: (fn, ms) => window.setTimeout(fn, ms),
      clearTimeout: (h) => window.clearTimeout(h as number),
    });
    poller.start();
    return () => poller.stop();
  }, [wanted]);
  return { canvas, empty };
}

// Avatar sources are off: a status that reports another source, or a loaded catalogue avatar,
// is put back on the webcam.
export function cameraSourceFixes(status: VcamStatus | null): ("clearBank" | "useCamera")[] {
  if (!status || typeof status.source !== "string") return [];
  const fixes: ("clearBank" | "useCamera")[] = [];
  if (status.source === "bank_avatar" || status.bankReady === true || !!status.bankAvatar) fixes.push("clearBank");
  if (status.source !== "camera") fixes.push("useCamera");
  return fixes;
}

export function useCameraSourceGuard(status: VcamStatus | null) {
  const fixes = cameraSourceFixes(status).join(",");
  useEffect(() => {
    if (!inDesktopShell || !fixes) return;
    if (fixes.includes("clearBank")) quiet(vcamCommands.clearBankAvatar());
    if (fixes.includes("useCamera"))
      quiet(vcamCommands.setSource("camera").then((s) => void (asStatus(s) && store.set(asStatus(s)))));
  }, [fixes, status]);
}

export function useAvatarChoice() {
  return { avatars: [] as never[], current: null, allowed: false };
}
