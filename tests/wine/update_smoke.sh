# The update service under Wine (sourced by smoke.sh): the policy switches and the file they
# write, -isSAUEnabled's exit code, -install and -uninstall read back through Wine's registry, and
# a run started by Wine's service control manager reaching its log lines.

program=GlintPlayerUpdateService
service=TesselGlintPlayerUpdateSvc
cp "$build/bin/$program.exe" "$install_dir/"
exe="C:\\Program Files\\Glint Services\\$program.exe"
cli_log=$drive_c/smoke/Quillmk/Glint/GlintInstall32.log
service_log=$drive_c/windows/Quillmk/Glint/GlintInstall32.log

echo "== update service: string tables"
check "every string of $program.strings is in the program as UTF-16" strings_in_program "$program"

echo "== update service: policy switches"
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

echo "== update service: install and uninstall"
run_wine "$work/out.txt" "$exe" -install || true
check_registration $service $program 00000003 'on demand' 'Tessel Glint Player Update Service' \
  'This service keeps your Tessel Glint Player installation up to date with the latest enhancements and security fixes.'
# Wine's daily trigger lacks put_Id and get_Repetition: the task cannot be made there, and
# -install logs exactly those two steps (their HRESULTs are not logged, only the last error).
check "-install logs only Wine's missing daily-trigger methods (1282, 1285)" \
  test "$(utf16_file "$cli_log" | sed 's/^[^ ]* //')" = "$(printf '[error] 1282 0\n[error] 1285 0')"

echo "== update service: a run started by the service control manager"
printf 'SilentAutoUpdateEnable=1\r\nSilentAutoUpdateVerboseLogging=1\r\n' >"$policy_dir/mms.cfg"
run_wine "$work/sc.txt" sc start "$service" || true
service_run_ended() { [ -f "$service_log" ] && utf16_file "$service_log" | grep -q '\] 1620$'; }
check "the service run logs its dispatcher and its end (1618 ... 1620)" wait_for service_run_ended
check "its first lines are the run context and the dispatcher (1614 1615 1618)" \
  test "$(utf16_file "$service_log" | head -n 3 | sed 's/^[^ ]* //' | tr '\n' ' ')" = '[info] 1614 [info] 1615 [info] 1618 '
check "the run asked the built-in host for the current-major manifest" \
  grep -q '1631 /pub/glintplayer/update/current/sau/currentmajor.xml' <(utf16_file "$service_log")
check "the service reports stopped after its run" wait_for service_state_is $service 1
if ((failures > 0)); then utf16_file "$service_log" || true; fi

run_wine "$work/out.txt" "$exe" -uninstall || true
check "-uninstall deletes the service" wait_for service_gone $service

echo "== update service: Task Scheduler 1.0 on a prefix that reports Windows XP"
# Wine's version setting makes GetVersionEx report Windows XP (5.x), so the program takes the
# Task Scheduler 1.0 road through Wine's own scheduler and writes a .job file.
run_wine "$work/out.txt" reg add 'HKCU\Software\Wine' /v Version /d winxp /f || true
rm -f "$cli_log"
run_wine "$work/out.txt" "$exe" -install || true
run_wine "$work/out.txt" "$exe" -createDefaultTask || true
# The prefix's Tasks folder is "tasks" on the host; Wine matches names without regard to case.
job="$drive_c/windows/tasks/Tessel Glint Player Updater.job"
logged_codes() { utf16_file "$cli_log" 2>/dev/null | sed 's/^[^ ]* //' | tr '\n' ' '; }
# The successes (1625 new, 1624 updated) are info lines, which a switch never logs.
check "-install and -createDefaultTask log no failure of a 1.0 step: $(logged_codes)" \
  test ! -s "$cli_log"
check "Wine wrote the task as C:\\windows\\Tasks\\Tessel Glint Player Updater.job" test -f "$job"
# Wine's file read back by this project's own .job reader, on an emulated XP machine.
xp_machine=$work/xp-machine
xp_tool() { GLINT_MACHINE=$xp_machine "$tools/glint-machine" "$@"; }
job_field() { grep -qxF "$1" "$work/job.txt"; }
if [ -f "$job" ]; then
  "$tools/glint-machine" init "$xp_machine" >/dev/null
  xp_tool profile set windows major 5 >/dev/null
  xp_tool profile set windows minor 1 >/dev/null
  mkdir -p "$xp_machine/drive_c/Windows/Tasks"
  cp "$job" "$xp_machine/drive_c/Windows/Tasks/"
  xp_tool task show 'Tessel Glint Player Updater.job' >"$work/job.txt" 2>&1 || true
  check "Wine's scheduler stamped the file as Windows XP's (5.1)" job_field 'product version 5.1'
  check "the .job file reads back: the program" job_field "application $exe"
  check "the .job file reads back: the creator" job_field 'creator Tessel Systems Incorporated'
  check "the .job file reads back: the comment (string 110)" \
    grep -q '^comment This task keeps your Tessel Glint Player installation up to date' "$work/job.txt"
  check "the .job file reads back: run only when connected to the Internet" \
    job_field 'flags 0x00000400 (RUN_IF_CONNECTED_TO_INTERNET)'
  check "the .job file reads back: daily from 2000-01-01 at 00:MM, hourly for a day" \
    grep -Eqx 'trigger 1 daily every 1 day\(s\) from 2000-01-01 at 00:[0-5][0-9], every 60 min for 1440 min, no end date' \
    "$work/job.txt"
  xp_check() { xp_tool check >"$work/check.txt" 2>&1; }
  check "glint-machine check finds nothing wrong with Wine's file" xp_check
  if ((failures > 0)); then cat "$work/job.txt"; fi
fi
run_wine "$work/out.txt" "$exe" -deleteTask || true
check "-deleteTask removes the .job file" test ! -e "$job"
run_wine "$work/out.txt" "$exe" -createDefaultTask || true
run_wine "$work/out.txt" "$exe" -uninstall || true
check "-uninstall removes the .job file" test ! -e "$job"
run_wine "$work/out.txt" reg delete 'HKCU\Software\Wine' /v Version /f || true
