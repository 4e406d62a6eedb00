#!/usr/bin/env bash
# The README's run command: installs what is missing, builds the application and starts it
# with the given arguments (for example --list-devices). It builds what users run, the
# optimised Release build, in a folder of its own so the test command's build stays as it is.
#   TOLVERA_RUN_BUILD_DIR  the build folder (default build-release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TOLVERA_RUN_BUILD_DIR:-$ROOT/build-release}"

bash "$ROOT/scripts/setup.sh" >&2
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$BUILD" -j "$(nproc)" --target tolvera_translate >&2
exec "$BUILD/apps/desktop/native/tolvera_translate" "$@"
