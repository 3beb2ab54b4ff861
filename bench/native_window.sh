#!/usr/bin/env bash
# Native window benchmark: runs `tessary_gpu window --frames N` on the X display in $DISPLAY (or
# a private Xvfb with a 24-bit screen when none is given) and reports, from the program's own
# markers and closing line:
#   - the time from process start to "native-window: first-presented";
#   - presented frames per second after the first frame, against the 16 ms pacing target
#     (62.5 frames per second), and the mean frame interval;
#   - the wall time of the whole run.
# Usage: bench/native_window.sh [frames (600)] [runs (3)] [program (build/tessary_gpu)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
frames=${1:-600}
runs=${2:-3}
program=${3:-$root/build/tessary_gpu}
[ -x "$program" ] || { echo "native_window.sh: no program at $program (build first)" >&2; exit 1; }

xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
      xvfb_pid=$!
      export DISPLAY=":$n"
      break
    fi
  done
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done
fi
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT

now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }

echo "native window benchmark: $frames frames, $runs runs, DISPLAY=$DISPLAY"
for run in $(seq "$runs"); do
  out=$(mktemp)
  start=$(now_us)
  first_redraw=""
  first_presented=""
  # Stamps each line of standard error as it arrives.
  while IFS= read -r line; do
    case "$line" in
      "native-window: first-redraw-entered") first_redraw=$(now_us) ;;
      "native-window: first-presented") first_presented=$(now_us) ;;
    esac
  done < <("$program" window --frames "$frames" 2>&1 >"$out")
  end=$(now_us)
  closing=$(cat "$out")
  rm -f "$out"
  expected="native preview closed after $frames frames; no performance claim"
  if [ "$closing" != "$expected" ] || [ -z "$first_presented" ]; then
    echo "run $run: unexpected output: $closing" >&2
    exit 1
  fi
  awk -v s="$start" -v r="$first_redraw" -v p="$first_presented" -v e="$end" -v n="$frames" -v run="$run" 'BEGIN {
    rest = (e - p) / 1e6
    fps = rest > 0 ? (n - 1) / rest : 0
    printf("run %d: first redraw %.1f ms, first presented %.1f ms after start; %.1f presented frames/s after it (target 62.5, %.1f%%), mean interval %.2f ms; wall %.2f s\n", run, (r - s) / 1000, (p - s) / 1000, fps, fps / 62.5 * 100, fps > 0 ? 1000 / fps : 0, (e - s) / 1e6)
  }'
done
