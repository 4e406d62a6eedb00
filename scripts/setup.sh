#!/usr/bin/env bash
# Installs every package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only runs dpkg queries.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config git ca-certificates ccache
  # formatting check
  clang-format-14
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # reference resampler for the resampler benchmark
  libsamplerate0-dev
  # fuzzing (libFuzzer with sanitizers)
  clang-16 libclang-rt-16-dev
  # clang's sanitizers name frames with it; leak suppressions match only named frames
  llvm-16
  # core libraries
  nlohmann-json3-dev libfmt-dev libboost1.81-dev libssl-dev libutf8proc-dev
  # sound server client (audio backend)
  libpulse-dev
  # private sound server for the audio tests, and pactl
  pulseaudio pulseaudio-utils
  # application framework backend: GLib main loop, single-instance socket
  libglib2.0-dev
  # credential store backend (Secret Service client)
  libsecret-1-dev
  # a private session bus and Secret Service for the credential store tests
  dbus-daemon
  dbus-bin
  gnome-keyring
  # translation-server sessions: WebSocket over TLS, URLs, the HTTPS client; openssl makes the
  # test CA
  libboost-url1.81-dev libcurl4-openssl-dev openssl
  # capture chain: echo cancellation, noise suppression, voice detection
  libwebrtc-audio-processing-dev
  # X11: key and mouse observation, window list and capture, monitors; Xvfb for their tests
  libx11-dev libxi-dev libxtst-dev libxrandr-dev libxcomposite-dev libxext-dev xvfb xauth x11-utils xdg-utils
  # typing on the private X server in the key hook tests
  xdotool
  # a window manager on the private X server, for the island's placement under one
  openbox
  # the stacks of a test child that hangs, in its report
  gdb
  # window list and capture over XCB (errors per request, no process-wide Xlib handler); the
  # tests read a window's input shape with it; the pointer's raw motions, for the click-through
  # loop's look at a pointer at rest
  libxcb1-dev libxcb-composite0-dev libxcb-randr0-dev libxcb-shape0-dev libxcb-xinput-dev
  # the windows' geometry and the pointer in one round trip on GDK's own connection
  libx11-xcb-dev
  # the updater's package archive; minisign signs the test packages
  libarchive-dev minisign
  # agent view snapshots; the camera's JPEG decoding
  libturbojpeg0-dev
  # the camera's pixel conversions and scaler (and the benchmarks' reference loops)
  libyuv-dev
  # the camera library's idle card: drawing and text (and a font to draw it with)
  libcairo2-dev fonts-dejavu-core
  # windows and pages: GTK 3 + WebKitGTK, page files compressed at build time
  libgtk-3-dev libwebkit2gtk-4.1-dev brotli libbrotli-dev
  # the captions' flags, drawn from their SVG files through GdkPixbuf's SVG loader
  librsvg2-common
  # the web engine's microphone (pulsesrc) for the pages' own recorder
  gstreamer1.0-plugins-good
  # speech and tone fixtures for the end-to-end tests
  espeak-ng sox
  # an independent loudness measurement (ebur128) the recording analysis is checked against
  ffmpeg
  # page toolchain (npm comes with some nodejs builds; added below only when missing); the
  # build runs npm ci itself when package-lock.json changes
  nodejs
  # the browser the page tests drive
  chromium
  # Japanese, Chinese and Korean letters: the desktop's default fonts have none, and pages in
  # those languages would show empty boxes
  fonts-noto-cjk
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing npm"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi
