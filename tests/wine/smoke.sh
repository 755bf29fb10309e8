#!/usr/bin/env bash
# Smoke run of the 64-bit Windows build under Wine, in a fresh prefix that is thrown away:
# the AMF unit tests, the string tables in the program, the policy switches and the policy file
# they write, the exit code of -isSAUEnabled, -install and -uninstall read back through Wine's
# registry, and a run started by Wine's service control manager reaching its log lines.
#   tests/wine/smoke.sh BUILD_DIR WINE_LOADER
# BUILD_DIR is the build folder of the windows-x64 preset; WINE_LOADER the 64-bit Wine loader.
# One wineserver serves every step (started persistent, stopped at the end).
set -euo pipefail
build=$(cd "${1:?usage: smoke.sh BUILD_DIR WINE_LOADER}" && pwd)
wine=${2:?usage: smoke.sh BUILD_DIR WINE_LOADER}
wineserver=$(dirname "$wine")/wineserver
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
program=GlintPlayerUpdateService
service=TesselGlintPlayerUpdateSvc

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  [ -n "${WINE_SMOKE_KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
  local description=$1
  shift
  if "$@"; then
    echo "ok    $description"
  else
    echo "FAIL  $description"
    failures=$((failures + 1))
  fi
}

# Wine's programs are started with output to files: a wine process leaves helper processes
# behind that would hold a pipe open until the wineserver ends.
run_wine() {  # run_wine OUTPUT ARGS...: the Windows exit code's low eight bits as the status
  local output=$1
  shift
  (cd "$drive_c/smoke" && "$wine" "$@" >"$output" 2>&1)
}

# Waits up to 60 s for a condition, polling.
wait_for() {
  local deadline=$((SECONDS + 60))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

utf16_file() { iconv -f UTF-16LE -t UTF-8 "$1" | tr -d '\r'; }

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
cp "$build/bin/$program.exe" "$install_dir/"
exe="C:\\Program Files\\Glint Services\\$program.exe"
cli_log=$drive_c/smoke/Quillmk/Glint/GlintInstall32.log
service_log=$drive_c/windows/Quillmk/Glint/GlintInstall32.log

echo "== AMF unit tests"
cp "$build/bin/amf_tests.exe" "$drive_c/smoke/"
check "amf_tests.exe passes" run_wine "$work/amf.txt" 'C:\smoke\amf_tests.exe' \
  '--gtest_output=xml:C:\smoke\amf.xml'
# The count from the report (the console output is mixed with that of Wine's own processes).
amf_counts() { grep -aom1 'tests="[0-9]*" failures="[0-9]*"' "$drive_c/smoke/amf.xml"; }
check "the AMF report counts its tests: $(amf_counts || echo none)" amf_counts

echo "== string tables"
strings_in_program() {
  local line text missing=0
  while IFS= read -r line; do
    [[ $line =~ ^0x[0-9A-Fa-f]+\ [0-9]+\ (.*)$ ]] || continue
    text=$(printf '%s' "${BASH_REMATCH[1]}" | iconv -f UTF-8 -t UTF-16LE | od -An -tx1 | tr -d ' \n')
    od -An -tx1 -v "$build/bin/$program.exe" | tr -d ' \n' | grep -q "$text" || missing=1
  done <"$source_dir/resources/strings/$program.strings"
  return $missing
}
check "every string of $program.strings is in the program as UTF-16" strings_in_program

echo "== policy switches"
policy_is() { [ "$(cat "$policy_dir/mms.cfg")" = "$(printf "$1")" ]; }
run_wine "$work/out.txt" "$exe" -setSilentAutoUpdate || true
check "-setSilentAutoUpdate writes the file" policy_is 'SilentAutoUpdateEnable=1\r\nAutoUpdateDisable=0\r\n'
run_wine "$work/out.txt" "$exe" -setDisableAutoUpdate || true
check "-setDisableAutoUpdate changes both lines" policy_is 'SilentAutoUpdateEnable=0\r\nAutoUpdateDisable=1\r\n'
run_wine "$work/out.txt" "$exe" -disableAnalytics || true
check "-disableAnalytics appends its key" \
  policy_is 'SilentAutoUpdateEnable=0\r\nAutoUpdateDisable=1\r\nDisableAnalytics=1\r\n'
run_wine "$work/out.txt" "$exe" -setNotifyAutoUpdate || true
run_wine "$work/out.txt" "$exe" -enableAnalytics || true
check "-setNotifyAutoUpdate and -enableAnalytics" \
  policy_is 'SilentAutoUpdateEnable=0\r\nAutoUpdateDisable=0\r\nDisableAnalytics=0\r\n'

# The whole exit code, as a batch file sees it (a host process sees only its low eight bits).
exit_code_of() {
  printf '@"%s" %s\r\n@echo %%ERRORLEVEL%%> C:\\smoke\\exit_code.txt\r\n' "$exe" "$1" \
    >"$drive_c/smoke/exit_code.bat"
  run_wine "$work/out.txt" cmd /c 'C:\smoke\exit_code.bat' || true
  tr -d '\r\n ' <"$drive_c/smoke/exit_code.txt"
}
check "-isSAUEnabled exits with 0 while silent updating is off" test "$(exit_code_of -isSAUEnabled)" = 0
run_wine "$work/out.txt" "$exe" -setSilentAutoUpdate || true
check "-isSAUEnabled exits with 1001 while it is on" test "$(exit_code_of -isSAUEnabled)" = 1001
check "the command line logged no error" test ! -s "$cli_log"

echo "== install and uninstall"
service_value() {  # service_value NAME: the value as "reg export" writes it
  rm -f "$drive_c/smoke/service.reg"
  run_wine "$work/out.txt" reg export "HKLM\\System\\CurrentControlSet\\Services\\$service" \
    'C:\smoke\service.reg' /y || return 0
  utf16_file "$drive_c/smoke/service.reg" | sed -n "s/^\"$1\"=//p"
}
run_wine "$work/out.txt" "$exe" -install || true
check "-install registers the quoted program path" \
  test "$(service_value ImagePath)" = '"\"C:\\Program Files\\Glint Services\\GlintPlayerUpdateService.exe\""'
check "-install: on demand, own process" \
  test "$(service_value Start)$(service_value Type)" = 'dword:00000003dword:00000010'
check "-install: display name" test "$(service_value DisplayName)" = '"Tessel Glint Player Update Service"'
check "-install: description from the string table" \
  test "$(service_value Description)" = '"This service keeps your Tessel Glint Player installation up to date with the latest enhancements and security fixes."'
# Wine's daily trigger lacks put_Id and get_Repetition: the task cannot be made there, and
# -install logs exactly those two steps (their HRESULTs are not logged, only the last error).
check "-install logs only Wine's missing daily-trigger methods (1282, 1285)" \
  test "$(utf16_file "$cli_log" | sed 's/^[^ ]* //')" = "$(printf '[error] 1282 0\n[error] 1285 0')"

echo "== a run started by the service control manager"
printf 'SilentAutoUpdateEnable=1\r\nSilentAutoUpdateVerboseLogging=1\r\n' >"$policy_dir/mms.cfg"
run_wine "$work/sc.txt" sc start "$service" || true
service_run_ended() { [ -f "$service_log" ] && utf16_file "$service_log" | grep -q '\] 1620$'; }
check "the service run logs its dispatcher and its end (1618 ... 1620)" wait_for service_run_ended
check "its first lines are the run context and the dispatcher (1614 1615 1618)" \
  test "$(utf16_file "$service_log" | head -n 3 | sed 's/^[^ ]* //' | tr '\n' ' ')" = '[info] 1614 [info] 1615 [info] 1618 '
check "the run asked the built-in host for the current-major manifest" \
  grep -q '1631 /pub/glintplayer/update/current/sau/currentmajor.xml' <(utf16_file "$service_log")
service_stopped() {
  run_wine "$work/query.txt" sc query "$service" || true
  grep -q 'STATE *: 1 ' "$work/query.txt"
}
check "the service reports stopped after its run" wait_for service_stopped
if ((failures > 0)); then utf16_file "$service_log" || true; fi

run_wine "$work/out.txt" "$exe" -uninstall || true
service_gone() {
  ! run_wine "$work/out.txt" reg query "HKLM\\System\\CurrentControlSet\\Services\\$service"
}
check "-uninstall deletes the service" wait_for service_gone

if ((failures > 0)); then
  echo "wine smoke: $failures check(s) failed" >&2
  exit 1
fi
echo "wine smoke: every check passed"
