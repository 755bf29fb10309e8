#!/usr/bin/env bash
# Smoke run of the 64-bit Windows build under Wine, in a fresh prefix that is thrown away: the
# AMF unit tests, then the update service (update_smoke.sh) and the feedback service
# (feedback_smoke.sh) as a packager and a user would meet them.
#   tests/wine/smoke.sh BUILD_DIR WINE_LOADER TOOLS_DIR
# BUILD_DIR is the build folder of the windows-x64 preset; WINE_LOADER the 64-bit Wine loader;
# TOOLS_DIR the bin folder of the default build (glint-testhost, glint-player, glint-machine).
# One wineserver serves every step (started persistent, stopped at the end).
set -euo pipefail
usage="usage: smoke.sh BUILD_DIR WINE_LOADER TOOLS_DIR"
build=$(cd "${1:?$usage}" && pwd)
wine=${2:?$usage}
tools=$(cd "${3:?$usage}" && pwd)
wineserver=$(dirname "$wine")/wineserver
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/wine/smoke_helpers.sh
source "$source_dir/tests/wine/smoke_helpers.sh"

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
on_exit=()
cleanup() {
  local step
  for step in "${on_exit[@]}"; do "$step"; done
  "$wineserver" -k 2>/dev/null || true
  [ -n "${WINE_SMOKE_KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

# The prefix is made first and left to settle (its server ends once only system processes are
# left); a service control manager that is still starting up answers the first calls with 1060
# and 1053. Then one persistent server serves every step.
"$wine" wineboot --init >"$work/wineboot.txt" 2>&1
"$wineserver" -w
"$wineserver" -p >/dev/null 2>&1
drive_c=$WINEPREFIX/drive_c
# What the player's installer would have made: the policy folder below the 32-bit system folder,
# an installation folder with a blank in its name, and a log folder below the current
# directories of the command line and of the service (Wine starts services in C:\windows where
# Windows uses C:\Windows\System32).
policy_dir=$drive_c/windows/syswow64/Quillmk/Glint
install_dir="$drive_c/Program Files/Glint Services"
mkdir -p "$policy_dir" "$install_dir" "$drive_c/smoke/Quillmk/Glint" "$drive_c/windows/Quillmk/Glint"

echo "== AMF unit tests"
cp "$build/bin/amf_tests.exe" "$drive_c/smoke/"
check "amf_tests.exe passes" run_wine "$work/amf.txt" 'C:\smoke\amf_tests.exe' \
  '--gtest_output=xml:C:\smoke\amf.xml'
# The count from the report (the console output is mixed with that of Wine's own processes).
amf_counts() { grep -aom1 'tests="[0-9]*" failures="[0-9]*"' "$drive_c/smoke/amf.xml"; }
amf_report_counts() { amf_counts >/dev/null; }
check "the AMF report counts its tests: $(amf_counts || echo none)" amf_report_counts

# shellcheck source=tests/wine/update_smoke.sh
source "$source_dir/tests/wine/update_smoke.sh"
# shellcheck source=tests/wine/feedback_smoke.sh
source "$source_dir/tests/wine/feedback_smoke.sh"

if ((failures > 0)); then
  echo "wine smoke: $failures check(s) failed" >&2
  exit 1
fi
echo "wine smoke: every check passed"
