#!/usr/bin/env bash
# The virtual camera's install against the real v4l2loopback driver, beside another program's
# device: the install adds ours and loads nothing, the uninstall removes ours and leaves theirs.
# Needs root and a v4l2loopback with the control device (/dev/v4l2loopback); it changes the
# machine's module state and configuration, so it is run by hand on a test machine, never by
# the test command.
#   scripts/camera_loopback_check.sh [BUILD_DIR]
# Exits 0 when every check passed, 1 when one failed, 2 when this machine cannot run it (the
# reason is printed).
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-${TOLVERA_BUILD_DIR:-$ROOT/build}}"
APP="$BUILD/apps/desktop/native/tolvera_translate_app"
OTHER="Other Program Cam"
OURS="Tolvera Camera"

cannot() {
  echo "camera loopback check: cannot run here: $*" >&2
  exit 2
}
passes=0
failures=0
check() {
  if eval "$2"; then
    echo "ok   $1"
    passes=$((passes + 1))
  else
    echo "FAIL $1"
    failures=$((failures + 1))
  fi
}
# The labels of the loopback devices there are now, one a line.
labels() {
  local dev
  for dev in /sys/devices/virtual/video4linux/video*; do
    [[ -r "$dev/name" ]] && cat "$dev/name"
  done
}
has_label() { labels | grep -qxF "$1"; }

[[ $EUID -eq 0 ]] || cannot "not root"
[[ -x "$APP" ]] || cannot "no program at $APP (build it first)"
modprobe --quiet --dry-run v4l2loopback || cannot "no v4l2loopback module for this kernel"
if [[ -d /sys/module/v4l2loopback ]]; then
  cannot "v4l2loopback is loaded already; unload it first so that the check owns the setup"
fi
modprobe v4l2loopback devices=1 exclusive_caps=1 card_label="$OTHER" || cannot "modprobe failed"
trap 'modprobe --remove v4l2loopback 2>/dev/null' EXIT
[[ -e /dev/v4l2loopback ]] || cannot "this v4l2loopback has no control device (0.13 or newer has)"

check "another program's device is there" "has_label '$OTHER'"
"$APP" --install-camera
rc=$?
check "the install succeeds" "[[ $rc -eq 0 ]]"
check "ours is added" "has_label '$OURS'"
check "theirs stays" "has_label '$OTHER'"
check "no module option is written" \
  "! grep -q '^options' /etc/modprobe.d/tolvera-camera.conf"
check "a udev rule adds ours again" "[[ -f /etc/udev/rules.d/70-tolvera-camera.rules ]]"

"$APP" --uninstall-camera
rc=$?
check "the uninstall succeeds" "[[ $rc -eq 0 ]]"
check "ours is gone" "! has_label '$OURS'"
check "theirs stays after the uninstall" "has_label '$OTHER'"
check "the module stays loaded" "[[ -d /sys/module/v4l2loopback ]]"
check "our files are gone" \
  "[[ ! -e /etc/modprobe.d/tolvera-camera.conf && ! -e /etc/udev/rules.d/70-tolvera-camera.rules ]]"

echo "$passes passed, $failures failed"
((failures == 0))
