# Helpers of the Wine smoke run (sourced by smoke.sh): checks that count failures, Wine's
# programs with output to files, waits with a deadline, and the prefix's registry and UTF-16 files.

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

service_value() {  # service_value SERVICE NAME: the value as "reg export" writes it
  # Wine's reg export now and then fails on a loaded machine: tried three times.
  local try
  for try in 1 2 3; do
    rm -f "$drive_c/smoke/service.reg"
    if run_wine "$work/out.txt" reg export "HKLM\\System\\CurrentControlSet\\Services\\$1" \
      'C:\smoke\service.reg' /y; then
      utf16_file "$drive_c/smoke/service.reg" | sed -n "s/^\"$2\"=//p"
      return 0
    fi
  done
}

# What -install registered, read back from the registry: the quoted path of the program in the
# installation folder, the start type (dword text), own process, display name and description.
check_registration() {  # check_registration SERVICE PROGRAM START_DWORD START_WORDS DISPLAY DESCRIPTION
  local service=$1 program=$2 start=$3 start_words=$4 display=$5 description=$6
  check "-install registers the quoted program path" \
    test "$(service_value "$service" ImagePath)" = "\"\\\"C:\\\\Program Files\\\\Glint Services\\\\$program.exe\\\"\""
  check "-install: $start_words, own process" \
    test "$(service_value "$service" Start)$(service_value "$service" Type)" = "dword:${start}dword:00000010"
  check "-install: display name" test "$(service_value "$service" DisplayName)" = "\"$display\""
  check "-install: description from the string table" \
    test "$(service_value "$service" Description)" = "\"$description\""
}

service_state_is() {  # service_state_is SERVICE STATE_NUMBER
  run_wine "$work/query.txt" sc query "$1" || true
  grep -q "STATE *: $2 " "$work/query.txt"
}

service_gone() {  # service_gone SERVICE
  ! run_wine "$work/out.txt" reg query "HKLM\\System\\CurrentControlSet\\Services\\$1"
}

# Every string of a program's string table is in the program as UTF-16.
strings_in_program() {  # strings_in_program PROGRAM
  local line text missing=0 program_hex=$work/$1.hex
  od -An -tx1 -v "$build/bin/$1.exe" | tr -d ' \n' >"$program_hex"
  while IFS= read -r line; do
    [[ $line =~ ^0x[0-9A-Fa-f]+\ [0-9]+\ (.*)$ ]] || continue
    text=$(printf '%s' "${BASH_REMATCH[1]}" | iconv -f UTF-8 -t UTF-16LE | od -An -tx1 | tr -d ' \n')
    grep -q "$text" "$program_hex" || missing=1
  done <"$source_dir/resources/strings/$1.strings"
  return $missing
}

hex_le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
