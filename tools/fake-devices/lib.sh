# Shared by the fake adb, xcrun and PlistBuddy; sourced, never run.
#
# Knobs are environment variables. A scenario file of KEY=VALUE lines ("#" lines and blank
# lines skipped, no quoting: everything after the first "=" is the value) overrides them:
# the file named by FAKE_DEVICES_SCENARIO, else "fake-devices.env" beside the path the tool
# was started by (so a test can link the fakes into a directory of its own and change
# their behaviour between two runs without touching the test process's environment).
#
# Texts that are printed (…_STDOUT, …_STDERR, device lines) are read with printf's %b:
# "\n", "\t", "\\" and "\xHH" (any byte) are decoded.
#
# Every tool takes the same failure knobs for each of its commands, applied after the
# command's own output, in this order:
#   FAKE_<CMD>_STDOUT   replaces what the command prints on standard output
#   FAKE_<CMD>_ENDLESS_STDOUT=1  standard output that never ends, in place of the output
#   FAKE_<CMD>_STDERR_BYTES=N    N bytes ("e") on standard error, before FAKE_<CMD>_STDERR
#   FAKE_<CMD>_STDERR   printed on standard error
#   FAKE_<CMD>_HANG=1   the tool never exits (it waits on a child of its own, in its group)
#   FAKE_<CMD>_SIGNAL   the tool ends itself with this signal (a name such as KILL or a number)
#   FAKE_<CMD>_EXIT     exit status (0 when unset)
#
# FAKE_DEVICES_LOG: a file that every run appends one line to: the tool's name ("adb",
# "xcrun", "PlistBuddy") and each argument, separated by tabs.

fake_devices_dir="$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)"
fake_devices_testdata="$fake_devices_dir/../../libs/capture-devices/testdata"

fake_load_scenario() {
  local file="${FAKE_DEVICES_SCENARIO:-$(dirname "$0")/fake-devices.env}"
  [[ -f "$file" ]] || return 0
  local line key
  while IFS= read -r line || [[ -n "$line" ]]; do
    [[ -z "$line" || "$line" == \#* ]] && continue
    key="${line%%=*}"
    [[ "$key" =~ ^[A-Za-z_][A-Za-z0-9_]*$ && "$line" == *=* ]] || continue
    export "$key=${line#*=}"
  done <"$file"
}

fake_log() {
  [[ -n "${FAKE_DEVICES_LOG:-}" ]] || return 0
  local IFS=$'\t'
  printf '%s\n' "$*" >>"$FAKE_DEVICES_LOG"
}

# fake_print VAR: the variable's text, escapes decoded, on standard output.
fake_print() {
  local name="$1"
  printf '%b' "${!name}"
}

fake_is_set() {
  local name="$1"
  [[ -n "${!name+set}" ]]
}

# fake_finish CMD: the command's failure knobs, then exit.
fake_finish() {
  local prefix="FAKE_$1"
  local stderr="${prefix}_STDERR" signal="${prefix}_SIGNAL" code="${prefix}_EXIT"
  local stderr_bytes="${prefix}_STDERR_BYTES" hang="${prefix}_HANG"
  if [[ -n "${!stderr_bytes:-}" ]]; then head -c "${!stderr_bytes}" /dev/zero | tr '\0' e >&2; fi
  if fake_is_set "$stderr"; then printf '%b' "${!stderr}" >&2; fi
  if [[ "${!hang:-}" == 1 ]]; then
    sleep 2147483647 &
    wait
  fi
  if [[ -n "${!signal:-}" ]]; then
    trap - "${!signal}" 2>/dev/null
    kill -s "${!signal}" $$
    exit 125  # the signal was ignored on entry and cannot be undone
  fi
  exit "${!code:-0}"
}

# fake_output CMD DEFAULT_FUNCTION: FAKE_<CMD>_STDOUT when set, else the default's output.
fake_output() {
  local stdout="FAKE_$1_STDOUT" endless="FAKE_$1_ENDLESS_STDOUT"
  if [[ "${!endless:-}" == 1 ]]; then
    yes 'fake endless output 0123456789abcdef'
  elif fake_is_set "$stdout"; then
    fake_print "$stdout"
  else
    "$2"
  fi
}

fake_unsupported() {
  printf 'fake %s: unsupported command:' "$1" >&2
  shift
  printf ' %q' "$@" >&2
  printf '\n' >&2
  exit 1
}
