/* What the launcher and the program it starts agree on: shared by the launcher (C, nothing
   but libc and libxcb) and the program's platform layer, so each name is spelled once. */
#ifndef TOLVERA_LAUNCH_NAMES_H
#define TOLVERA_LAUNCH_NAMES_H

/* The per-user folders' name; the same as platform::kAppIdentifier (checked there). */
#define TOLVERA_LAUNCH_APP_IDENTIFIER "com.tolvera.desktop"
/* The program proper, beside the launcher. */
#define TOLVERA_LAUNCH_BODY "tolvera_translate_app"
/* The launcher's own path: what users start, so what the program names in desktop entries
   and restarts after an update. */
#define TOLVERA_LAUNCH_PATH_VARIABLE "TOLVERA_LAUNCHER"
/* The descriptor of the X connection that owns the stand-in window. */
#define TOLVERA_LAUNCH_FD_VARIABLE "TOLVERA_FIRST_FRAME_FD"
/* In the cache folder: the first window's loading look as the program last placed it. */
#define TOLVERA_LAUNCH_LOOK_FILE "first-window"
/* Its first line. */
#define TOLVERA_LAUNCH_LOOK_HEADER "tolvera-first-window 1"

#endif
