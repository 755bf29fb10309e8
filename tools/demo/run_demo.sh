#!/usr/bin/env bash
# The end-to-end demonstration: a fresh emulated Windows 10 x64 machine with an out-of-date Glint
# Player plug-in, a download host on loopback, and the update service installed by its own
# "-install". Emulated time then advances until the hourly task fires; the task asks the service
# control manager to start the service, which downloads, verifies and starts the installer, and
# the installer records the new version in the registry.
# Then the feedback road on the same machine: the feedback service installed with a user logged
# on, players sending sessions, a day passing, the daily summary and the uploads the collection
# host received, and consent withdrawn through the update service's "-disableAnalytics".
#
#   tools/demo/run_demo.sh BUILD_DIR        (./dev demo builds and calls it)
set -euo pipefail

build=$(cd "${1:?usage: run_demo.sh BUILD_DIR}" && pwd)
bin="$build/bin"
work=$(mktemp -d "${TMPDIR:-/tmp}/glint-demo.XXXXXX")
export GLINT_MACHINE="$work/machine"
host_pid=""
feedback_host_pid=""
# A demo that fails keeps its folder and shows why: the last install-log lines with what each
# code means.
explain_failure() {
  local status=$1
  echo >&2
  echo "demo: FAILED (exit $status); its machine, hosts and logs are kept in $work" >&2
  local log="$GLINT_MACHINE/drive_c/Windows/SysWOW64/Quillmk/Glint/GlintInstall32.log"
  if [ -s "$log" ]; then
    echo "demo: the last lines of the install log ($log), with their meanings:" >&2
    "$bin/glint-logview" "$log" 2>&1 | tail -n 12 >&2 || true
  else
    echo "demo: the update service wrote no install log" >&2
  fi
}
cleanup() {
  local status=$?
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$feedback_host_pid" ] && kill "$feedback_host_pid" 2>/dev/null || true
  # A demo stopped half-way leaves no feedback service running on a machine about to be deleted.
  [ -n "$feedback_host_pid" ] && "$bin/glint-machine" service stop TesselGlintPlayerFeedbackSvc \
    >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  if ((status != 0)); then
    explain_failure "$status"
  elif [ "${KEEP_DEMO:-0}" = 1 ]; then
    echo "(kept $work)"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

machine() { "$bin/glint-machine" "$@"; }
step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
deadline_wait() {  # deadline_wait SECONDS DESCRIPTION COMMAND...
  local seconds=$1 what=$2; shift 2
  local end=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS > end)); then echo "demo: gave up waiting for $what" >&2; return 1; fi
    sleep 0.1
  done
}

download_host=$(sed -n 's/^GLINT_UPDATE_DOWNLOAD_HOST:STRING=//p' "$build/CMakeCache.txt")
prefix=/pub/glintplayer/update/current/sau

step "A fresh machine: Windows 10, 64-bit, our 32-bit programs run under WOW64"
machine init "$GLINT_MACHINE"
# Today's date on the emulated clock (GLINT_DEMO_DATE=YYYY-MM-DD picks another day); the signer
# is issued by that clock below, so the demo passes whatever the host's date is.
machine clock set "${GLINT_DEMO_DATE:-$(date -u +%Y-%m-%d)}T08:30:00Z"
machine profile show | sed -n '1,14p'

step "The installed player: Plugin 31.0.0.153 (32-bit registry view)"
mkdir -p "$GLINT_MACHINE/drive_c/Windows/SysWOW64/Quillmk/Glint"
echo "player binary" > "$GLINT_MACHINE/drive_c/Windows/SysWOW64/Quillmk/Glint/GlintPlugin32.dll"
machine reg add 'HKLM\SOFTWARE\Quillmark\GlintPlayerPlugin' Version REG_SZ 31.0.0.153 --view 32
machine reg add 'HKLM\SOFTWARE\Quillmark\GlintPlayerPlugin' PlayerPath REG_SZ \
  'C:\Windows\SysWOW64\Quillmk\Glint\GlintPlugin32.dll' --view 32
machine reg query 'HKLM\SOFTWARE\Quillmark\GlintPlayerPlugin' --view 32

step "The download host ($download_host): glint-publish builds it from a release description"
root="$work/host/root"
release="$work/release"
mkdir -p "$release" "$work/host/tls" "$work/signing"
# The test installer: records how it was started, then registers the new version as the real
# installer would.
cat > "$release/plugin-32.0.0.100.exe" <<SCRIPT
#!/bin/sh
echo "installer started as: \$0 \$*" > "$work/installer-ran.txt"
"$bin/glint-machine" --machine "$GLINT_MACHINE" reg add 'HKLM\\SOFTWARE\\Quillmark\\GlintPlayerPlugin' Version REG_SZ 32.0.0.100 --view 32
SCRIPT
cat > "$release/release.xml" <<'XML'
<release>
  <channel name="release" major="32" loudVer="31.0.0.160" checkFrequency="1">
    <Plugin version="32.0.0.100" installer="plugin-32.0.0.100.exe"/>
  </channel>
</release>
XML
echo "--- release.xml"; cat "$release/release.xml"
"$bin/glint-sign" issue --ca-key "$build/dev-ca/ca.key" --ca-cert "$build/dev-ca/ca.der" \
  --name "Glint Player Installer Signing" --machine "$GLINT_MACHINE" --out-key "$work/signing/signer.key" \
  --out-cert "$work/signing/signer.der"
"$bin/glint-publish" build "$release/release.xml" --key "$work/signing/signer.key" \
  --cert "$work/signing/signer.der" --ca "$build/dev-ca/ca.der" --out "$root" | grep -v '/beta/'
echo "--- $prefix/currentmajor.xml"; cat "$root$prefix/currentmajor.xml"
echo "--- $prefix/31/xml/version.xml"; cat "$root$prefix/31/xml/version.xml"
echo "--- what the update service will do, read with its own code at the machine's clock"
checked=0
"$bin/glint-publish" check "$root" --ca "$build/dev-ca/ca.der" \
  --at "$(machine clock show | grep -o '20[0-9-]*T[0-9:]*Z' | head -1)" > "$work/check.txt" || checked=$?
grep FAIL "$work/check.txt" | grep -v '^  [a-z]* *[A-Za-z]* *[0-9.]' || true
sed -n '/What the update/,$p' "$work/check.txt"
[ "$checked" = 0 ] || echo "(glint-publish check exited with $checked: the run below will show the same)"
"$bin/glint-testhost" --root "$root" --tls-dir "$work/host/tls" --name "$download_host" --port 0 \
  --port-file "$work/host/port" --record "$work/host/requests" > "$work/host/output" 2>&1 &
host_pid=$!
deadline_wait 20 "the download host" test -s "$work/host/port"
port=$(cat "$work/host/port")
machine host add "$download_host" "127.0.0.1:$port"
machine trust add "$work/host/tls/ca.pem"
echo "listening on 127.0.0.1:$port"

step "Install the update service, silent mode, verbose logging"
service_exe="$GLINT_MACHINE/drive_c/Program Files (x86)/Tessel/GlintPlayerUpdateService"
mkdir -p "$(dirname "$service_exe")"
cp "$bin/GlintPlayerUpdateService" "$service_exe"
run_program() {  # the program as an administrator runs it from a console in System32
  (cd "$GLINT_MACHINE/drive_c/Windows/SysWOW64" &&
     GLINT_CWD='C:\Windows\System32' "$service_exe" "$@")
}
run_program -install
run_program -setSilentAutoUpdate
printf 'SilentAutoUpdateVerboseLogging=1\r\n' >> "$GLINT_MACHINE/drive_c/Windows/SysWOW64/Quillmk/Glint/mms.cfg"
set +e; run_program -isSAUEnabled; echo "-isSAUEnabled exit code: $? (1001 shows as $((1001 & 255)) to a POSIX shell)"; set -e
echo "--- mms.cfg"; tr -d '\r' < "$GLINT_MACHINE/drive_c/Windows/SysWOW64/Quillmk/Glint/mms.cfg"
machine service query TesselGlintPlayerUpdateSvc
machine task show "Tessel Glint Player Updater" | head -40

step "Emulated time passes: the hourly task fires and the service performs one update run"
machine clock advance 31m
machine task advance 1h
deadline_wait 30 "the installer" test -s "$work/installer-ran.txt"
deadline_wait 30 "the service to stop" sh -c "'$bin/glint-machine' service query TesselGlintPlayerUpdateSvc | grep -q STOPPED"
machine service query TesselGlintPlayerUpdateSvc
cat "$work/installer-ran.txt"

step "The install log, with each code's meaning"
"$bin/glint-logview" "$GLINT_MACHINE/drive_c/Windows/SysWOW64/Quillmk/Glint/GlintInstall32.log"

step "The registry after the run"
machine reg query 'HKLM\SOFTWARE\Quillmark\GlintPlayerPlugin' --view 32
machine reg query 'HKLM\SOFTWARE\Quillmark\GlintPlayerSAU' --view 32

step "Requests the download host received"
cut -d' ' -f1,2 "$work/host/requests/requests.log"

# ---- The feedback road on the same machine ----
feedback_download_host=$(sed -n 's/^GLINT_FEEDBACK_DOWNLOAD_HOST:STRING=//p' "$build/CMakeCache.txt")
collection_host=$(sed -n 's/^GLINT_FEEDBACK_COLLECTION_HOST:STRING=//p' "$build/CMakeCache.txt")
player_folder="$GLINT_MACHINE/drive_c/Users/ana/AppData/Roaming/Quillmark/Glint Player"
feedback_folder="$player_folder/FeedbackData"

step "glint-collector as both feedback hosts: the threshold as $feedback_download_host, reports as $collection_host"
collector_dir="$work/collector"
tls="$collector_dir/tls"
mkdir -p "$tls"
# A demonstration CA and a certificate for both names; the machine's trust store gets the CA.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
  -subj "/CN=Glint demo collector CA" -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$collection_host" \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s,DNS:%s\n' "$feedback_download_host" "$collection_host" > "$tls/names.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 825 -extfile "$tls/names.ext" -out "$tls/server.pem" 2>/dev/null
"$bin/glint-collector" --database "sqlite:$collector_dir/feedback.db" --cert "$tls/server.pem" \
  --key "$tls/server.key" --threshold 10000 --port 0 --port-file "$collector_dir/port" \
  --dashboard-port 0 --dashboard-port-file "$collector_dir/dashboard-port" \
  > "$collector_dir/output" 2>&1 &
feedback_host_pid=$!
deadline_wait 20 "glint-collector" test -s "$collector_dir/dashboard-port"
fport=$(cat "$collector_dir/port")
dashboard="http://127.0.0.1:$(cat "$collector_dir/dashboard-port")/"
machine host add "$feedback_download_host" "127.0.0.1:$fport"
machine host add "$collection_host" "127.0.0.1:$fport"
machine trust add "$tls/ca.pem"
echo "both names lead to 127.0.0.1:$fport (threshold 10000: every machine takes part)"
echo "the dashboard: $dashboard"

step "A user logs on (ana) and the feedback service is installed with its own -install"
machine clock scale 100  # the service's 30-second looks for a user take a third of a second
machine logon ana
machine session list
feedback_exe="$GLINT_MACHINE/drive_c/Program Files (x86)/Tessel/GlintPlayerFeedbackService"
cp "$bin/GlintPlayerFeedbackService" "$feedback_exe"
(cd "$GLINT_MACHINE/drive_c/Windows/SysWOW64" && GLINT_CWD='C:\Windows\System32' "$feedback_exe" -install)
deadline_wait 30 "the feedback service's port file" test -s "$player_folder/.feedback.cfg"
machine service query TesselGlintPlayerFeedbackSvc
echo "--- consent and ticket in mms.cfg"
tr -d '\r' < "$GLINT_MACHINE/drive_c/Windows/SysWOW64/Quillmk/Glint/mms.cfg" | grep '^Analytics'
echo "--- the port file the players read"; tr -d '\r' < "$player_folder/.feedback.cfg"; echo

step "Players send their sessions to the loopback receiver (two players, five sessions)"
"$bin/glint-player" --user ana --sessions 3 --records 4 --api glint.display::Canvas \
  --api glint.media::Playlist --log "Render fallback on the second screen"
"$bin/glint-player" --user ana --sessions 2 --records 3 --api glint.display::Canvas \
  --log "Render fallback on the second screen"
echo "--- today's intermediate files"
(cd "$feedback_folder/Intermediate" && ls -l */ | sed 1d)

step "A day passes: past midnight, the sender's next cycle summarizes yesterday and uploads it"
machine clock set "$(date -u -d "$(machine clock show | grep -oE '[0-9]{4}-[0-9]{2}-[0-9]{2}' | head -1) + 1 day" +%Y-%m-%d)T01:00:00Z"
summary_sent() { grep -qs '^#status=true' "$feedback_folder"/FeedbackData*.txt; }
deadline_wait 30 "the daily summary to be sent" summary_sent
machine clock show

step "The daily summary file, as a user reads it (the first line says it was sent)"
for f in "$feedback_folder"/FeedbackData*.txt; do echo "--- ${f##*/}"; tr -d '\r' < "$f"; done

step "What glint-collector counted (its dashboard's JSON export)"
collector_totals() {
  python3 - "$dashboard" <<'PY'
import json, sys, urllib.request
data = json.load(urllib.request.urlopen(sys.argv[1] + "export.json", timeout=10))
print(f"days {data['from']} to {data['to']}: {data['documents']} documents, "
      f"{data['hits']} report hits stored, {data['rejected']} rejected")
for table in data["tables"]:
    rows = ", ".join(f"{row['label']} = {row['count']}" for row in table["rows"][:5])
    print(f"  {table['title']}: {rows or 'none'}")
PY
}
collector_totals

step "The machine at a glance: glint-machine status"
machine status

step "Consent withdrawn: GlintPlayerUpdateService -disableAnalytics; the next re-check ends feedback"
run_program -disableAnalytics
machine clock scale 3600  # the two-hour re-check in two seconds
deadline_wait 30 "the feedback service to stop" sh -c "'$bin/glint-machine' service query TesselGlintPlayerFeedbackSvc | grep -q STOPPED"
machine service query TesselGlintPlayerFeedbackSvc
if [ -e "$feedback_folder" ] || [ -e "$player_folder/.feedback.cfg" ]; then
  echo "feedback data still present" >&2; exit 1
fi
echo "FeedbackData and .feedback.cfg are gone from ana's profile"

step "The collector keeps what was sent: its dashboard and totals"
echo "dashboard: $dashboard (charts, CSV and JSON exports; it runs until the demo ends)"
collector_totals

echo
echo "demo finished: the plug-in was updated by the update service, and usage data travelled from"
echo "the players to the collection host until consent was withdrawn, end to end."
