#!/usr/bin/env bash
# The end-to-end demonstration: a fresh emulated Windows 10 x64 machine with an out-of-date Glint
# Player plug-in, a download host on loopback, and the update service installed by its own
# "-install". Emulated time then advances until the hourly task fires; the task asks the service
# control manager to start the service, which downloads, verifies and starts the installer, and
# the installer records the new version in the registry.
#
#   tools/demo/run_demo.sh BUILD_DIR        (./dev demo builds and calls it)
set -euo pipefail

build=$(cd "${1:?usage: run_demo.sh BUILD_DIR}" && pwd)
bin="$build/bin"
work=$(mktemp -d "${TMPDIR:-/tmp}/glint-demo.XXXXXX")
export GLINT_MACHINE="$work/machine"
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "${KEEP_DEMO:-0}" = 1 ]; then echo "(kept $work)"; else rm -rf "$work"; fi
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
machine clock set 2026-12-15T08:30:00Z
machine profile show | sed -n '1,14p'

step "The installed player: Plugin 31.0.0.153 (32-bit registry view)"
mkdir -p "$GLINT_MACHINE/drive_c/Windows/SysWOW64/Quillmk/Glint"
echo "player binary" > "$GLINT_MACHINE/drive_c/Windows/SysWOW64/Quillmk/Glint/GlintPlugin32.dll"
machine reg add 'HKLM\SOFTWARE\Quillmark\GlintPlayerPlugin' Version REG_SZ 31.0.0.153 --view 32
machine reg add 'HKLM\SOFTWARE\Quillmark\GlintPlayerPlugin' PlayerPath REG_SZ \
  'C:\Windows\SysWOW64\Quillmk\Glint\GlintPlugin32.dll' --view 32
machine reg query 'HKLM\SOFTWARE\Quillmark\GlintPlayerPlugin' --view 32

step "The download host ($download_host): manifests and an installer signed under the build's CA"
root="$work/host/root"
mkdir -p "$root$prefix/31/xml" "$root$prefix/31/install" "$work/host/tls" "$work/signing"
cat > "$root$prefix/currentmajor.xml" <<'XML'
<version><Player major="32" majorBeta="33" loudVer="31.0.0.160" loudVerBeta="33.0.0.1"/></version>
XML
cat > "$root$prefix/31/xml/version.xml" <<'XML'
<version>
  <ActiveX major="32" minor="0" buildMajor="0" buildMinor="100"/>
  <Plugin major="32" minor="0" buildMajor="0" buildMinor="100"/>
  <Pepper major="32" minor="0" buildMajor="0" buildMinor="100"/>
  <SAUConfig checkFrequency="1"/>
</version>
XML
cat > "$root$prefix/31/xml/patch.xml" <<'XML'
<patch><Plugin hash32="0000000000000000000000000000000000000000000000000000000000000000"
               hash64="0000000000000000000000000000000000000000000000000000000000000000" path="p1"/></patch>
XML
# The test installer: records how it was started, then registers the new version as the real
# installer would.
cat > "$work/signing/installer.sh" <<SCRIPT
#!/bin/sh
echo "installer started as: \$0 \$*" > "$work/installer-ran.txt"
"$bin/glint-machine" --machine "$GLINT_MACHINE" reg add 'HKLM\\SOFTWARE\\Quillmark\\GlintPlayerPlugin' Version REG_SZ 32.0.0.100 --view 32
SCRIPT
"$bin/glint-sign" issue --ca-key "$build/dev-ca/ca.key" --ca-cert "$build/dev-ca/ca.der" \
  --name "Glint Player Installer Signing" --out-key "$work/signing/signer.key" \
  --out-cert "$work/signing/signer.der"
"$bin/glint-sign" sign --key "$work/signing/signer.key" --cert "$work/signing/signer.der" \
  --in "$work/signing/installer.sh" --out "$root$prefix/31/install/install_all_win_pl_sgn.z"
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
echo
echo "demo finished: the out-of-date plug-in was updated by the service, end to end."
