#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need. Safe to run again: when
# everything is present it only checks and returns.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev
  libcurl4-openssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev libre2-dev
  # run and test
  desktop-file-utils xvfb xauth openbox xdotool xclip wmctrl x11-utils x11-apps imagemagick dbus dbus-x11 libglib2.0-bin
  chromium fonts-dejavu-core curl procps python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Node.js runs the page tests; some images ship it (with npm) from another build, so it is only
# installed from Debian when no node is present at all.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page tests drive Debian's Chromium through playwright-core; the end-to-end tests serve the
# download helpers that real sites use. Nothing else is fetched.
here=$(cd "$(dirname "$0")/.." && pwd)
# npm writes node_modules/.package-lock.json last: without it (an interrupted install) or when the
# lock file is newer, the folder is installed again.
for dir in "$here/tests/page" "$here/tests/e2e"; do
  [ -f "$dir/package.json" ] || continue
  if [ ! -f "$dir/node_modules/.package-lock.json" ] ||
    [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --silent 2>/dev/null || npm install --no-audit --no-fund --silent)
  fi
done
