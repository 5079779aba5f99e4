#!/usr/bin/env bash
# e2e_test.sh APP JOURNAL_LISTENER, run on a private display and bus (with-display).
# The real binary: its window (title, size, minimum size hints), its lifecycle lines on a
# journal socket of this test, a second launch with a velotra URL handing it to the first
# instance, and Ctrl+Q quitting with code 0 while idle.
set -euo pipefail
app=$1
listener=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/velotra-e2e.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [[ -f $work/app.err ]] && tail -n 20 "$work/app.err" >&2; exit 1; }

# Polls `check` every 0.1 s for at most 30 s.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  fail "$what"
}

export HOME=$work/home XDG_DATA_HOME=$work/home/data
mkdir -p "$HOME"
export VELOTRA_JOURNAL_SOCKET=$work/journal.socket
"$listener" "$VELOTRA_JOURNAL_SOCKET" >"$work/journal" &
pids+=($!)
wait_for "journal socket" grep -q listening "$work/journal"

dbus-monitor --session "type='method_call',interface='org.gtk.Application'" >"$work/bus" 2>&1 &
pids+=($!)
# Monitoring has begun once the monitor has given up its own name.
wait_for "the bus monitor" grep -q "member=NameLost" "$work/bus"

"$app" 2>"$work/app.err" &
app_pid=$!
pids+=($app_pid)

wait_for "desktop_app_ready" grep -q "MESSAGE=desktop_app_ready" "$work/journal"
wait_for "the window" xdotool search --name "^Velotra Desktop$"
win=$(xdotool search --name "^Velotra Desktop$" | head -n 1)

# Lifecycle lines: started, then ready, with the identifier and category.
mapfile -t lines < <(grep -o "MESSAGE=[a-z_]*" "$work/journal")
[[ "${lines[*]}" == "MESSAGE=desktop_process_started MESSAGE=desktop_app_ready" ]] || fail "lifecycle lines: ${lines[*]}"
grep -q "MESSAGE=desktop_app_ready PRIORITY=6 SYSLOG_IDENTIFIER=app.velotra.desktop CATEGORY=Lifecycle" "$work/journal" ||
  fail "journal fields: $(cat "$work/journal")"

# Window: 1040 x 780, at least 720 x 640.
hints=$(xprop -id "$win" WM_NORMAL_HINTS)
grep -q "program specified minimum size: 720 by 640" <<<"$hints" || fail "size hints: $hints"
geometry=$(xwininfo -id "$win")
grep -q "Width: 1040" <<<"$geometry" && grep -q "Height: 780" <<<"$geometry" || fail "geometry: $geometry"

# A second launch with a deep link hands it to the first instance and ends at once.
timeout 20 "$app" "velotra://pair?code=ABC123" 2>>"$work/app.err" || fail "second launch exit $?"
wait_for "the URL at the first instance" grep -q 'string "velotra://pair?code=ABC123"' "$work/bus"
grep -q 'member=Open' "$work/bus" || fail "no Open call: $(cat "$work/bus")"
[[ $(xdotool search --name "^Velotra Desktop$" | wc -l) == 1 ]] || fail "a second window appeared"
kill -0 "$app_pid" || fail "the first instance ended"

# Ctrl+Q while idle quits with code 0 and logs no blocked quit.
xdotool windowfocus --sync "$win"
xdotool key ctrl+q
for _ in $(seq 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "Ctrl+Q did not quit"
set +e
wait "$app_pid"
status=$?
set -e
[[ $status == 0 ]] || fail "exit code $status"
grep -q desktop_quit_blocked "$work/journal" && fail "quit was blocked"
echo "e2e: ok"
