#!/usr/bin/env bash
# The virtual camera's install against the real v4l2loopback driver, beside another program's
# device: the install adds ours and loads nothing, the uninstall removes ours and leaves theirs;
# and a program reading our camera while its writer is killed (SIGTERM) gets the idle card
# within 2 s. Needs root, a v4l2loopback with the control device (/dev/v4l2loopback) and
# v4l2-ctl (v4l-utils); it changes the machine's module state and configuration, so it is run
# by hand on a test machine, never by the test command.
#   scripts/camera_loopback_check.sh [BUILD_DIR]
# Exits 0 when every check passed, 1 when one failed, 2 when this machine cannot run it (the
# reason is printed).
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-${TOLVERA_BUILD_DIR:-$ROOT/build}}"
APP="$BUILD/apps/desktop/native/tolvera_translate_app"
PROBE="$BUILD/apps/desktop/native/bench/camera_writer_probe"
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
# The node of the device with this label.
node_of() {
  local dev
  for dev in /sys/devices/virtual/video4linux/video*; do
    if [[ "$(cat "$dev/name" 2>/dev/null)" == "$1" ]]; then
      echo "/dev/$(basename "$dev")"
      return
    fi
  done
}

[[ $EUID -eq 0 ]] || cannot "not root"
[[ -x "$APP" ]] || cannot "no program at $APP (build it first)"
[[ -x "$PROBE" ]] || cannot "no writer at $PROBE (build camera_writer_probe)"
command -v v4l2-ctl >/dev/null || cannot "no v4l2-ctl (apt-get install v4l-utils)"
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

# A calling program reads while the writer runs, and goes on reading for 2 s after SIGTERM: the
# last frame it got is the idle card.
work="$(mktemp -d)"
node="$(node_of "$OURS")"
"$PROBE" --idle-card "$work/idle.yuyv" 2>"$work/probe.log" &
probe=$!
for _ in $(seq 50); do grep -q writing "$work/probe.log" && break; sleep 0.1; done
sleep 1
v4l2-ctl -d "$node" --stream-mmap --stream-count=100000 --stream-to="$work/read.yuyv" \
  2>/dev/null &
reader=$!
sleep 2
kill -TERM "$probe"
wait "$probe" 2>/dev/null
sleep 2
kill -INT "$reader" 2>/dev/null
wait "$reader" 2>/dev/null
frame=$(stat -c %s "$work/idle.yuyv")
size=$(stat -c %s "$work/read.yuyv" 2>/dev/null || echo 0)
check "the reader got frames" "[[ $size -ge $((2 * frame)) ]]"
head -c "$((size / frame * frame))" "$work/read.yuyv" | tail -c "$frame" >"$work/last.yuyv"
check "the last frame within 2 s of SIGTERM is the idle card" \
  "cmp -s '$work/last.yuyv' '$work/idle.yuyv'"
rm -rf "$work"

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
