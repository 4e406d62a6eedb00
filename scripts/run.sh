#!/usr/bin/env bash
# The README's run command: installs what is missing, builds the application and starts it
# with the given arguments (for example --list-devices).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TOLVERA_BUILD_DIR:-$ROOT/build}"

bash "$ROOT/scripts/setup.sh" >&2
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$BUILD" -j "$(nproc)" --target tolvera_translate >&2
exec "$BUILD/apps/desktop/native/tolvera_translate" "$@"
