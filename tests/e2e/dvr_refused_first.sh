#!/usr/bin/env bash
# Two starts of one recorded relay at once, where the relay started first
# connects to the media server last: the server takes the later-started
# one, refuses the first, and the first ends. The recording, whose recorder
# the first start started and which has recorded the later one's session
# all along, goes on: the same recorder throughout, no hand-over, and the
# segment open at the refused relay's end and the ones after it decode
# clean, both streams covering each of them and each later one the whole
# segment time.
# The first relay is held (SIGSTOP) from its exec until the second one
# publishes and the recorder records it, then let go. A round whose first
# relay had connected before it was held is not judged; at least one round
# must be.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

ROUNDS=${ROUNDS:-3}
serve_test_stream
sender=$SENDER_PID

# hold_at_exec <address>: waits for a child of the service that publishes the
# address (its last argument; a recorder's is its segment path) and stops it
# with SIGSTOP as soon as it has exec'd; prints its id.
hold_at_exec() {
  /usr/bin/python3 - "$SERVICE_PID" "$1" "$WAIT_LIMIT" <<'PY'
import os, signal, sys, time
service, address, limit = int(sys.argv[1]), sys.argv[2].encode(), float(sys.argv[3])
end = time.monotonic() + limit
while time.monotonic() < end:
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) != service:
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")[:-1]
        except (OSError, ValueError, IndexError):
            continue
        if len(args) > 1 and os.path.basename(args[0]) == b"ffmpeg" and args[-1] == address:
            os.kill(int(pid), signal.SIGSTOP)
            print(pid)
            sys.exit(0)
    time.sleep(0.002)
sys.exit(1)
PY
}
# relays_of <address>: the ids of the service's children that publish it.
relays_of() {
  local p
  for p in $(pgrep -P "$SERVICE_PID" -x ffmpeg); do
    [ "$(tr '\0' '\n' < "/proc/$p/cmdline" 2>/dev/null | tail -1)" = "$1" ] && echo "$p"
  done
  return 0
}
# lengths <uid> <segment…>: "<video s>/<audio s>" of each segment, from
# its streams' own timestamps.
lengths() {
  local uid=$1 seg
  shift
  for seg in "$@"; do
    ffprobe -v error -show_entries stream=codec_type,duration -of csv=p=0 "$(folder "$uid")/$seg" \
      | awk -F, '{ d[$1] = $2 } END { printf "%.2f/%.2f\n", d["video"], d["audio"] }'
  done
}
# whole <uid> <open segment> <closed segment…>: both streams of every
# segment cover it alike, and each segment after the one open at the
# refused relay's end holds the segment time (4 s: a key frame every
# second), so the recorder lost nothing of the stream there.
whole() {
  local uid=$1 all
  all=$(lengths "$@")
  awk -F/ 'function abs(x) { return x < 0 ? -x : x }
    { if (abs($1 - $2) > 0.5 || (NR > 1 && abs($1 - 4) > 0.1)) bad = 1 } END { exit bad }' <<<"$all" \
    || fail "$uid: segment lengths (video/audio) $(paste -sd' ' <<<"$all") for $*"
  LENGTHS=$(paste -sd' ' <<<"$all")
}
judged=0
round() {
  local uid=$1 address="rtmp://127.0.0.1:1915/$1/main" first second recorder mark settings
  settings=$(recorded_relay "$uid" false)
  local body="{\"settings\": $settings, \"numberOfPipes\": 1, \"typeRun\": \"packetizing\"}"
  hold_at_exec "$address" > "$SANDBOX/$uid.first" &
  local watcher=$!
  curl -s -o "$SANDBOX/$uid.start1" -w '%{http_code}' --max-time 120 -X POST -H 'Content-Type: application/json' \
    --data "$body" "http://127.0.0.1:$FLASK_PORT/channels/start" > "$SANDBOX/$uid.status1" &
  local start1=$!
  wait "$watcher" || fail "$uid: no relay of the first start"
  first=$(cat "$SANDBOX/$uid.first")
  wait_for "$WAIT_LIMIT" held "$first" || fail "$uid: relay $first is not held"
  if connected "$first"; then
    echo "note: $uid: relay $first had connected before it was held: round not judged"
    kill -CONT "$first"
    wait "$start1" || true
    stop_pids $(relays_of "$address") $(live_recorders "$uid")
    return 0
  fi
  # The recorder, of the first start's session, waits for a publisher.
  wait_for "$WAIT_LIMIT" eval '[ -n "$(live_recorders '"$uid"')" ]' || fail "$uid: the first start started no recorder"
  recorder=$(live_recorders "$uid")
  curl -s -o "$SANDBOX/$uid.start2" -w '%{http_code}' --max-time 120 -X POST -H 'Content-Type: application/json' \
    --data "$body" "http://127.0.0.1:$FLASK_PORT/channels/start" > "$SANDBOX/$uid.status2" &
  local start2=$!
  wait_for "$WAIT_LIMIT" eval '[ -n "$(relays_of '"$address"' | grep -vx '"$first"')" ]' \
    || fail "$uid: the second start runs no relay"
  second=$(relays_of "$address" | grep -vx "$first")
  wait_for "$WAIT_LIMIT" connected "$second" || fail "$uid: relay $second of the second start did not connect"
  wait_for "$WAIT_LIMIT" recording "$uid" || fail "$uid: recorder $recorder records nothing of relay $second"
  [ "$(live_recorders "$uid")" = "$recorder" ] || fail "$uid: the recorders '$(live_recorders "$uid")', was $recorder"
  # Let go, the first relay connects and is refused.
  kill -CONT "$first"
  wait_for "$WAIT_LIMIT" all_ended "$first" || fail "$uid: relay $first, refused by the media server, still runs"
  mark=$(newest "$uid")
  # Two segments begun after the one open at its end: that one and the next
  # are closed.
  wait_for "$WAIT_LIMIT" eval '[ "$(segments_after '"$uid"' '"$mark"' | wc -l)" -ge 2 ]' \
    || fail "$uid: recorder $recorder wrote no segments after $mark: recorders '$(live_recorders "$uid")'"
  [ "$(live_recorders "$uid")" = "$recorder" ] \
    || fail "$uid: the recording of relay $second's session was cut at the end of relay $first: recorders '$(live_recorders "$uid")', was $recorder"
  ! bare_lines | grep -F -- "DVR: DVR/$uid/main/%Y%m%d-%H%M%S.mp4 was recorded by PID " \
    || fail "$uid: handed over at the end of relay $first, which the media server refused"
  local closed
  closed=$(segments_after "$uid" "$mark" | head -n -1)
  check_clean "$uid" main aac,h264 "$mark" $closed
  whole "$uid" "$mark" $closed
  wait "$start1" "$start2" || true
  [ "$(cat "$SANDBOX/$uid.status1")/$(cat "$SANDBOX/$uid.status2")" = 200/200 ] \
    || fail "$uid: the starts answered $(cat "$SANDBOX/$uid.status1") $(cat "$SANDBOX/$uid.start1"), $(cat "$SANDBOX/$uid.status2") $(cat "$SANDBOX/$uid.start2")"
  judged=$((judged + 1))
  pass "$uid: relay $first, started first and refused, ended; recorder $recorder records relay $second on, segments $mark $(tr '\n' ' ' <<<"$closed")clean, of $LENGTHS s"
}

for i in $(seq 1 "$ROUNDS"); do
  round "early$i"
  [ "$judged" = 0 ] || break
done
[ "$judged" -ge 1 ] || fail "no round judged: every first relay had connected before it was held"
kill_pids "$sender"
kill "$SERVICE_PID"
stop_srs
