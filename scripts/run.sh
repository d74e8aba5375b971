#!/usr/bin/env bash
# Builds the program and starts it. With a display it simply runs; without one it runs under
# Xvfb for a while and prints the path of a screenshot of its window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
build=${ORSEL_BUILD_DIR:-$root/build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target orsel

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/orsel" "$@"
fi

shot="$build/orsel-screenshot.png"
seconds=${ORSEL_RUN_SECONDS:-15}
echo "No display: running orsel under Xvfb for ${seconds}s"
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash -c '
  openbox >/dev/null 2>&1 &
  "$1" & app=$!
  sleep "$2"
  import -window root "$3"
  kill $app 2>/dev/null; wait $app 2>/dev/null; exit 0
' _ "$build/orsel" "$seconds" "$shot"
echo "Screenshot: $shot"
