#!/usr/bin/env bash
# The project's test command: installs what is missing, checks formatting, builds (the pages
# included), checks the pages' layout and lint, runs every test, runs each test binary again
# whole and shuffled, runs the page tests (Vitest, and Chromium driven by Playwright), runs
# every test again in a clang build instrumented with AddressSanitizer and UBSan that also
# checks the lock annotations and holds the fuzz targets, then runs each fuzz target for a
# short bounded time over its seed corpus.
# Each stage's time is printed at the end.
#   TOLVERA_SANITIZE_TESTS=0  skips the instrumented tests (the fuzz targets still build)
#   TOLVERA_FUZZ_SECONDS=0    skips fuzzing
#   CI=true                   a skipped test fails the command (every skip is listed anyway)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TOLVERA_BUILD_DIR:-$ROOT/build}"
SANITIZE_BUILD="${TOLVERA_SANITIZE_BUILD_DIR:-$ROOT/build-asan}"
SANITIZE_TESTS="${TOLVERA_SANITIZE_TESTS:-1}"
FUZZ_SECONDS="${TOLVERA_FUZZ_SECONDS:-30}"
JOBS="$(nproc)"
# A desktop session has a UTF-8 locale; a bare shell (a chroot, a CI runner) may have none. In
# the C locale GTK gives a window no WM_NAME for a title past ASCII ("—"), and the X tools the
# tests read titles with see none.
if [[ -z "${LC_ALL:-}${LC_CTYPE:-}${LANG:-}" ]]; then export LANG=C.UTF-8; fi

# Stage timing: `stage NAME` ends the running stage and starts NAME; the times are printed on
# exit, a failed run included.
stage_names=()
stage_seconds=()
stage_start=$SECONDS
stage() {
  ((${#stage_names[@]} == 0)) || stage_seconds+=($((SECONDS - stage_start)))
  stage_names+=("$1")
  stage_start=$SECONDS
}
report_stages() {
  ((${#stage_names[@]})) || return 0
  stage_seconds+=($((SECONDS - stage_start)))
  echo "stage times:"
  local i
  for i in "${!stage_names[@]}"; do
    printf '  %-22s %3dm%02ds\n' "${stage_names[i]}" $((stage_seconds[i] / 60)) \
      $((stage_seconds[i] % 60))
  done
  printf '  %-22s %3dm%02ds\n' total $((SECONDS / 60)) $((SECONDS % 60))
}
trap report_stages EXIT

# ctest shows nothing of a skipped test: print each skip with its reason, from the log of the
# last run in build folder $1. With CI=true a skip fails the test command: a test that could
# not run there proves nothing.
report_skips() {
  local log="$1/Testing/Temporary/LastTest.log" skipped
  [[ -f "$log" ]] || return 0
  skipped="$(awk '
    /^[0-9]+\/[0-9]+ Test: / { name = substr($0, index($0, ": ") + 2); why = ""; reading = 0; next }
    /: Skipped$/ { reading = 1; next }
    /^\[  SKIPPED \]/ { reading = 0; next }
    reading && NF { why = why (why == "" ? "" : " ") $0; next }
    /^Skip regular expression found in output/ {
      printf "skipped: %s: %s\n", name, (why == "" ? "(no reason given)" : why)
    }' "$log")"
  [[ -n "$skipped" ]] || return 0
  echo "$skipped"
  if [[ "${CI:-}" == "true" ]]; then
    echo "skipped tests fail the test command in CI (CI=true)"
    return 1
  fi
}

stage setup

bash "$ROOT/scripts/setup.sh"

stage "format check"
# Sources follow .clang-format as Debian 12's clang-format (14) writes it.
mapfile -t sources < <(find "$ROOT/apps" -name node_modules -prune -o \
  \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)
clang-format-14 --dry-run --Werror "${sources[@]}" || {
  echo "format: run clang-format-14 -i on the files above"; exit 1; }
stage "main build"

# Tested at the optimisation users run (-O3), where g++ warns of things -O2 does not see, with
# -DNDEBUG as in RelWithDebInfo. Line tables only (-g1), compressed when linked: traces keep
# their files and lines, and the ~90 test programs take a twentieth of the disk they take with
# full debug information.
link_flags="-Wl,--compress-debug-sections=zlib"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O3 -g1 -DNDEBUG" -DCMAKE_EXE_LINKER_FLAGS="$link_flags"
cmake --build "$BUILD" -j "$JOBS"
stage "page lint"
# The pages laid out by Prettier and checked by ESLint with the React hooks rules, both locked
# in the pages' package-lock.json, which the build installed.
(cd "$ROOT/apps/desktop/ui" && npx --no-install prettier --check . && npx --no-install eslint --max-warnings 0 .) || {
  echo "page lint: run npm run format in apps/desktop/ui, then fix what npm run lint reports"; exit 1; }
stage ctest
# The skips are listed whether or not a test failed: a failure must not hide them.
status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300 || status=$?
report_skips "$BUILD" || status=1
((status == 0)) || exit "$status"

stage "shuffled reruns"
# ctest runs every case in a process of its own; running each binary whole, twice over in a
# shuffled order, shows that no test leans on state another one left behind. The binaries run
# side by side, as ctest runs its cases (each test sets up its own servers); a binary's output
# is shown when it fails.
rerun_shuffled() {
  local binary="$1" log
  log="$(mktemp)"
  local status=0
  TOLVERA_TEST_BINARY_DIR="$BUILD" timeout 900 "$binary" --gtest_shuffle --gtest_repeat=2 \
    --gtest_brief=1 >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "shuffled: $(basename "$binary") passed"
    rm -f "$log"
    return 0
  fi
  cat "$log"
  rm -f "$log"
  # A binary that dies of a signal prints nothing of its own; name the signal.
  if [ "$status" -gt 128 ]; then
    echo "shuffled: $(basename "$binary") failed: killed by signal $(kill -l $((status - 128)))"
  else
    echo "shuffled: $(basename "$binary") failed: exit $status"
  fi
  return 1
}
export -f rerun_shuffled
export BUILD
shopt -s nullglob
reruns=()
for binary in "$BUILD"/apps/desktop/platform/tests/*_test "$BUILD"/apps/desktop/native/tests/*_test; do
  # The real program's tests are one long user path each: nothing to shuffle, and ctest ran
  # them already, in both builds.
  case "$(basename "$binary")" in *_app_host_test | signin_island_host_test) continue ;; esac
  reruns+=("$binary")
done
shopt -u nullglob
printf '%s\0' "${reruns[@]}" | xargs -0 -n 1 -P "$JOBS" bash -c 'rerun_shuffled "$0"' || {
  echo "shuffled reruns: a binary failed (above)"; exit 1; }

stage "page tests"
# The pages the build embedded, tested as built.
(cd "$ROOT/apps/desktop/ui" &&
  TOLVERA_PAGES_DIR="$BUILD/apps/desktop/native/pages" npx --no-install vitest run)

# One clang build serves the instrumented tests, the thread-safety check (-Werror makes a
# finding fail the build), the main-thread checks of the Linux backend and the fuzz targets.
if [[ "$SANITIZE_TESTS" != "0" || "$FUZZ_SECONDS" != "0" ]]; then
  stage "instrumented build"
  # A folder that g++ configured (the instrumented build used to be g++'s) cannot switch
  # compilers in place.
  if [[ -f "$SANITIZE_BUILD/CMakeCache.txt" ]] &&
    ! grep -q '^CMAKE_CXX_COMPILER:FILEPATH=.*clang++-16$' "$SANITIZE_BUILD/CMakeCache.txt"; then
    rm -rf "$SANITIZE_BUILD"
  fi
  CC=clang-16 CXX=clang++-16 cmake -S "$ROOT" -B "$SANITIZE_BUILD" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_EXE_LINKER_FLAGS="$link_flags" -DTOLVERA_SANITIZE=address -DTOLVERA_THREAD_SAFETY=ON -DTOLVERA_FUZZ=ON \
    -DTOLVERA_MAIN_THREAD_CHECKS=ON
  mapfile -t fuzz_targets < <(cd "$ROOT/apps/desktop/native/fuzz" && ls -- *_fuzz.cpp | sed 's/\.cpp$//')
  if [[ "$SANITIZE_TESTS" != "0" ]]; then
    cmake --build "$SANITIZE_BUILD" -j "$JOBS"
  else
    # Only the fuzz targets: they need the lower layers, not the whole program.
    cmake --build "$SANITIZE_BUILD" -j "$JOBS" --target "${fuzz_targets[@]}"
  fi
fi

if [[ "$SANITIZE_TESTS" != "0" ]]; then
  stage "instrumented ctest"
  # Leak checking stays on: GLib, libsecret and libpulse keep their one-time allocations
  # reachable, so only real leaks are reported. The suppressions match symbolized frames only,
  # hence clang's own symbolizer. Options given by the caller come last and win.
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
  LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$ROOT/scripts/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
  ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/bin/llvm-symbolizer-16}" \
    ctest --test-dir "$SANITIZE_BUILD" --output-on-failure -j "$JOBS" --timeout 300 || status=$?
  report_skips "$SANITIZE_BUILD" || status=1
  ((status == 0)) || exit "$status"
fi

if [[ "$FUZZ_SECONDS" != "0" ]]; then
  stage fuzzing
  # Each fuzzer is one process on one core: they run side by side, each for its bounded time.
  fuzz_one() {
    local name="$1" work status=0
    local fuzzer="$SANITIZE_BUILD/apps/desktop/native/fuzz/$name"
    work="$(mktemp -d)"
    local seeds=()
    [[ -d "$FUZZ_CORPUS/$name" ]] && seeds=("$FUZZ_CORPUS/$name")
    "$fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "$work" "${seeds[@]}" >"$work/fuzz.log" 2>&1 || status=$?
    if ((status != 0)); then
      tail -n 60 "$work/fuzz.log"
      echo "fuzz: $name failed"
    else
      echo "fuzz: $name for ${FUZZ_SECONDS}s: $(grep -E '^stat::number_of_executed_units' "$work/fuzz.log" || true)"
    fi
    rm -rf "$work"
    return "$status"
  }
  export -f fuzz_one
  export SANITIZE_BUILD FUZZ_SECONDS FUZZ_CORPUS="$ROOT/apps/desktop/native/fuzz/corpus"
  printf '%s\0' "${fuzz_targets[@]}" | xargs -0 -n 1 -P "$JOBS" bash -c 'fuzz_one "$0"' || {
    echo "fuzzing: a target failed (above)"; exit 1; }
fi
echo "tests: all passed"
