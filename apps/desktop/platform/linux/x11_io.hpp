#pragma once
// Xlib ends the process when a display connection breaks, through a handler that is
// process-wide. A display registered here survives the break instead: its `lost` callback runs
// (on the thread whose Xlib call met the break, possibly again on later calls) and the display
// is left for its owner to close; Xlib calls on it return at once from then on. Other displays
// keep the handler that was there before. A pointer query (XIQueryPointer) that fails answers
// empty, since GDK reads its answers even then.
//
// Any thread.

// Xlib's Display, without Xlib's macros in every file that names one.
struct _XDisplay;

namespace tolvera::platform::linux_backend {

using DisplayLost = void (*)(_XDisplay* display, void* data);

void survive_display_loss(_XDisplay* display, DisplayLost lost, void* data);
// Xlib's own handling again (before the display is closed, or when `data` goes away).
// After XCloseDisplay: the display was closed while still registered, so a server already gone
// did not end the process; only its entry is dropped (the display is not touched).
void forget_closed_display(_XDisplay* display);
void forget_display(_XDisplay* display);

// The X connection GDK opened for the windows; none when GDK has no X display.
_XDisplay* window_display();

}  // namespace tolvera::platform::linux_backend
