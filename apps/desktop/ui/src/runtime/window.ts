// The framework's handle of the current window, for the few operations pages need.
import { findHost } from "./host";

const host = findHost();

function call(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return host ? host.invoke(`plugin:window|${cmd}`, args) : Promise.reject("no window");
}

function on<T>(event: string, callback: (payload: T) => void): Promise<() => void> {
  if (!host) return Promise.reject("no window");
  return host
    .listen(event, (record) => callback(record.payload as T))
    .then((id) => () => void host.unlisten(event, id).catch(() => undefined));
}

export const currentWindow = {
  label: host?.label ?? "",
  startDragging: () => call("start_dragging"),
  startResizeDragging: (edge: "SouthEast") => call("start_resize_dragging", { edge }),
  hide: () => call("hide"),
  show: () => call("show"),
  setTitle: (title: string) => call("set_title", { title }),
  // Physical pixels, as native code reports them; the monitor carries its scale factor.
  currentMonitor: () => call("current_monitor"),
  outerPosition: () => call("outer_position"),
  onMoved: (callback: (position: { x: number; y: number }) => void) => on("window://moved", callback),
  onFocusChanged: (callback: (focused: boolean) => void) => on("window://focus", callback),
};
