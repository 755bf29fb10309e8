# The feedback service under Wine (sourced by smoke.sh), the whole road on the real Windows API:
# -install, a run started by the service control manager that finds the logged-on user, fetches
# the threshold and opens its loopback receiver; players' sessions received over Winsock; a past
# day's sessions summarized and uploaded at the next start; -uninstall.
#
# The hosts are glint-testhost (a Linux program of the default build) acting as its own proxy:
# the prefix's machine-wide WinHTTP proxy points at it and its test CA is in the prefix's Root
# store, so the program reaches the built-in host names unchanged. The players are glint-player,
# also a Linux program: Wine's sockets are the host's, so it connects to the receiver directly.

program=GlintPlayerFeedbackService
service=TesselGlintPlayerFeedbackSvc
cp "$build/bin/$program.exe" "$install_dir/"
exe="C:\\Program Files\\Glint Services\\$program.exe"
host_dir=$work/feedback-host
threshold_path=pub/glintplayer/gpfeedbackservicefiles/thresholdfile.txt
mkdir -p "$host_dir/root/$(dirname "$threshold_path")"
printf 'ThresholdValue=10000\n' >"$host_dir/root/$threshold_path"

echo "== feedback service: string tables"
check "every string of $program.strings is in the program as UTF-16" strings_in_program "$program"

"$tools/glint-testhost" --root "$host_dir/root" --tls-dir "$host_dir/tls" \
  --name feedback-download.glintplayer.example --name feedback.glintplayer.example \
  --port-file "$host_dir/port" --proxy-port-file "$host_dir/proxy-port" \
  --record "$host_dir/requests" >"$host_dir/host.txt" 2>&1 &
host_pid=$!
stop_feedback_host() { kill "$host_pid" 2>/dev/null || true; }
on_exit+=(stop_feedback_host)
host_ready() { [ -s "$host_dir/port" ]; }
check "glint-testhost answers as both hosts and as their proxy" wait_for host_ready
if ! host_ready; then
  cat "$host_dir/host.txt"
  return 0
fi

# WinHTTP's machine-wide proxy setting, as "netsh winhttp set proxy" stores it: a header (size
# 0x18, a counter, flags 2 for "use a proxy"), then the proxy and the bypass list, each
# a 32-bit length and its characters.
proxy=127.0.0.1:$(cat "$host_dir/proxy-port")
settings=$(hex_le32 24)$(hex_le32 0)$(hex_le32 2)$(hex_le32 ${#proxy})$(printf '%s' "$proxy" | od -An -tx1 | tr -d ' \n')$(hex_le32 0)
run_wine "$work/out.txt" reg add 'HKLM\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
  /v WinHttpSettings /t REG_BINARY /d "$settings" /f
# The test CA in the machine's Root store: a serialized certificate, one property (32, the
# encoded certificate) under its SHA-1 thumbprint.
ca_der=$(openssl x509 -in "$host_dir/tls/ca.pem" -outform DER | od -An -tx1 -v | tr -d ' \n')
ca_thumbprint=$(openssl x509 -in "$host_dir/tls/ca.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
run_wine "$work/out.txt" reg add "HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$ca_thumbprint" \
  /v Blob /t REG_BINARY /d "$(hex_le32 32)$(hex_le32 1)$(hex_le32 $((${#ca_der} / 2)))$ca_der" /f

# A logged-on user: the service looks for explorer.exe and takes its user's profile. Wine's own
# explorer runs as a desktop without any display.
(cd "$drive_c/smoke" && "$wine" explorer /desktop=smoke,640x480 >"$work/explorer.txt" 2>&1 &)
explorer_running() { grep -qa -- '/desktop=smok[e]' /proc/[0-9]*/cmdline 2>/dev/null; }
check "a user is logged on (Wine's explorer.exe runs)" wait_for explorer_running

echo "== feedback service: install"
printf 'SilentAutoUpdateEnable=1\r\n' >"$policy_dir/mms.cfg"
run_wine "$work/out.txt" "$exe" -install || true
check_registration $service $program 00000002 automatic 'Tessel Glint Player Feedback Service' \
  'Glint Player Feedback Service sends anonymous usage data to Tessel to help improve Glint Player.'
policy_after_install() {
  # The last line's CR is all that is left of its CR LF once the shell drops the final newline.
  local cr=$'\r' expected
  expected="^SilentAutoUpdateEnable=1$cr"$'\n'"AnalyticsUserChoice=1$cr"$'\n'"AnalyticsThrottleValue=([0-9]+)$cr\$"
  [[ $(cat "$policy_dir/mms.cfg") =~ $expected ]] && ((BASH_REMATCH[1] >= 1 && BASH_REMATCH[1] <= 10000))
}
check "-install keeps the policy file's lines and adds consent and a ticket from 1 to 10000" policy_after_install
check "the service runs" wait_for service_state_is $service 4

threshold_fetched() { grep -q "^GET /$threshold_path " "$host_dir/requests/requests.log" 2>/dev/null; }
check "it fetched the threshold from the built-in host through the proxy" wait_for threshold_fetched
# The user's profile folder is Wine's, named after the Unix user.
data_dir=
port_file_written() {
  local found
  found=$(compgen -G "$drive_c/users/*/AppData/Roaming/Quillmark/Glint Player/.feedback.cfg") || return 1
  data_dir=$(dirname "$found")
}
check "it wrote the port file in the logged-on user's profile" wait_for port_file_written
receiver_port=$(sed -n 's/^FeedbackServicePort=\([0-9]*\)$/\1/p' "$data_dir/.feedback.cfg" 2>/dev/null || true)
check "the port file names a port ($receiver_port)" test -n "$receiver_port"

echo "== feedback service: players' sessions over Winsock"
export GLINT_MACHINE=$work/player-machine
"$tools/glint-machine" init "$GLINT_MACHINE" >"$work/machine.txt" 2>&1 || cat "$work/machine.txt"
"$tools/glint-player" --port "${receiver_port:-1}" --sessions 3 --connections 2 \
  --player-version 'WIN 31,0,0,153' --log 'wine smoke' >"$work/player.txt" 2>&1 || true
check "two players were served: $(tail -n 1 "$work/player.txt")" grep -q ' 2 served, ' "$work/player.txt"
bytes_sent=$(sed -n 's/.* \([0-9]*\) bytes sent$/\1/p' "$work/player.txt")
sent_per_connection=$((${bytes_sent:-0} / 2))
day_folder() { compgen -G "$data_dir/FeedbackData/Intermediate/*" | head -n 1; }
two_whole_files() {
  local folder count=0 file
  folder=$(day_folder) || return 1
  for file in "$folder"/*; do
    [ "$(stat -c %s "$file")" = "$sent_per_connection" ] && count=$((count + 1))
  done
  ((count == 2))
}
check "each connection's $sent_per_connection bytes are one intermediate file of today" wait_for two_whole_files

echo "== feedback service: a past day summarized and uploaded"
run_wine "$work/sc.txt" sc stop "$service" || true
check "the service stops on request" wait_for service_state_is $service 1
# Today's sessions become the day before's, as if the service started again the next day.
# (A failed step before leaves names that match nothing, and the checks below say so.)
today=$(basename "$(day_folder || echo none)")
yesterday=$(date -d "${today:6:4}-${today:3:2}-${today:0:2} -1 day" +%d-%m-%Y 2>/dev/null || echo none)
mv "$data_dir/FeedbackData/Intermediate/$today" "$data_dir/FeedbackData/Intermediate/$yesterday" || true
run_wine "$work/sc.txt" sc start "$service" || true
uploaded() { grep -q '^POST ' "$host_dir/requests/requests.log" 2>/dev/null; }
check "the next start uploads a report to the collection host" wait_for uploaded
summary_sent() {
  local summary
  summary=$(compgen -G "$data_dir/FeedbackData/FeedbackData*-1.txt") || return 1
  [ "$(head -n 1 "$summary" | tr -d '\r')" = '#status=true' ] &&
    grep -q '^GLMVersions=GLM10|6' "$summary" && grep -q '^Logs=wine smoke|6' "$summary"
}
check "the daily summary counts the six sessions and is marked sent" wait_for summary_sent
report_file=$(awk '/^POST /{print $3; exit}' "$host_dir/requests/requests.log" 2>/dev/null || true)
check "the report names the player version and the log text" \
  grep -q '<glintplayer.glintVersion>WIN 31,0,0,153</glintplayer.glintVersion>.*<glintplayer.logs>wine smoke</glintplayer.logs>' \
  "$host_dir/requests/$report_file"
check "the past day's sessions are gone" test -n "$data_dir" -a ! -e "$data_dir/FeedbackData/Intermediate/$yesterday"

echo "== feedback service: uninstall"
run_wine "$work/out.txt" "$exe" -uninstall || true
check "-uninstall deletes the service" wait_for service_gone $service
check "-uninstall withdraws consent and the ticket" \
  test "$(cat "$policy_dir/mms.cfg")" = "$(printf 'SilentAutoUpdateEnable=1\r\nAnalyticsUserChoice=0\r\nAnalyticsThrottleValue=0\r\nDisableAnalytics=0\r\n')"
check "-uninstall deletes the feedback data and the port file" \
  test -n "$data_dir" -a ! -e "$data_dir/FeedbackData" -a ! -e "$data_dir/.feedback.cfg"
if ((failures > 0)); then
  echo "-- what the feedback hosts received:"
  cat "$host_dir/requests/requests.log" 2>/dev/null || echo "(nothing)"
  cat "$host_dir/host.txt"
fi
