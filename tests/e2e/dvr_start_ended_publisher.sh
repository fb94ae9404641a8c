#!/usr/bin/env bash
# A start whose new publisher has ended before the start looks at its
# recorded output must still answer, and leave the service answering: the
# end of a publisher is told to whoever watches it, also to a watch set up
# once the end was told, and the start that sets it up holds the lock that
# the telling takes.
# 1. Two starts of one recorded relay at once, while an earlier recorder E
#    waits on the output (its relay stopped alone) and is held with SIGSTOP:
#    the first start to own the output hands it over from E and waits out E's
#    grace; the other waits behind it. The input, served over HTTP by the
#    test, holds the two new relays' requests until the hand-over has begun,
#    then answers 404: both relays end, the second within the first's wait,
#    so the second start finds the output with no recorder and its publisher
#    ended and told. Both starts answer 200, a stop-all answers, and nothing
#    records the output once its publishers have ended.
# 2. Rounds of a relay whose output nothing records (its relay and recorder
#    stopped together), started again and stopped by the id of its new relay
#    from the moment that relay has exec'd (stops sent one after the other
#    until one finds it): the start answers, and the stop, which ends the
#    relay. Where the stop is over before the start looks at the output this
#    is the same case; mostly it comes later, an ordinary stop after a start.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"
# Where the service cannot end a held recorder's connection, the hand-over
# ends with its relay instead of E's grace, and E, left running, keeps the
# second start off the path of a fault.
require_pidfd_getfd

ROUNDS=${ROUNDS:-3}
INPUT_PORT=8090
# The bounds of the answers: a start probes an input that answers at once
# and waits out one recorder's grace (5 s); a stop-all of a channel whose
# children have all ended ends nothing.
START_LIMIT=60
STOPALL_LIMIT=30

install_srs
write_settings
start_service
wait_service_http
wait_port 1915 || fail "media server not up"

# The input: a clip long enough to outlast every session, served by the test.
make_clip "$SANDBOX/clip.ts" 60 || fail "no clip"
/usr/bin/python3 "$HARNESS_DIR/httpinput.py" --port $INPUT_PORT --file "$SANDBOX/clip.ts" \
  2> "$SANDBOX/httpinput.err" &
input_server=$!
wait_port $INPUT_PORT || fail "the input server did not start: $(cat "$SANDBOX/httpinput.err")"
input() { curl -sf --max-time 10 "http://127.0.0.1:$INPUT_PORT/control/$1"; }
uri=http://127.0.0.1:$INPUT_PORT/clip.ts

# timed_post <file> <seconds> <path> [json body]: one POST bounded by the
# seconds; the file gets "<status> <seconds taken>" and then the answer (a
# status 000 when none came).
timed_post() {
  local file=$1 limit=$2 path=$3 body=${4:-} args
  args=(-s -o "$file.body" -w '%{http_code} %{time_total}' --max-time "$limit" -X POST)
  [ -z "$body" ] || args+=(-H 'Content-Type: application/json' --data "$body")
  { curl "${args[@]}" "http://127.0.0.1:$FLASK_PORT$path" || true; echo; cat "$file.body" 2>/dev/null || true; } > "$file"
}
status_of() { head -1 "$1" | cut -d' ' -f1; }
held_relays() { [ "$(input held | wc -l)" = "$1" ]; }

# 1. ---------------------------------------------------------------------------
uid=ended
settings=$(relay_of $uid "$uri" main)
start_ok "$settings"
relay=$(jq '.pidList[-1]' <<<"$API_BODY")
E=$(jq '.dvrPids[-1]' <<<"$API_BODY")
wait_for "$WAIT_LIMIT" recording $uid || fail "$uid: recorder $E records nothing"
wait_for "$WAIT_LIMIT" has_socket "$E" || fail "$uid: recorder $E has not connected"
stop_pids "$relay"
[ "$(live_recorders $uid)" = "$E" ] || fail "$uid: the recorders '$(live_recorders $uid)' once relay $relay ended"
kill -STOP "$E"
wait_for "$WAIT_LIMIT" held "$E" || fail "recorder $E is not held"
input hold > /dev/null || fail "the input server takes no mode"

body="{\"settings\": $settings, \"numberOfPipes\": 1, \"typeRun\": \"packetizing\"}"
timed_post "$SANDBOX/start1" $START_LIMIT /channels/start "$body" &
first=$!
timed_post "$SANDBOX/start2" $START_LIMIT /channels/start "$body" &
second=$!
# Both relays run, their requests held, and the first start to own the
# output hands it over from E, which has not closed: the second start waits
# behind it for E's grace.
wait_for "$WAIT_LIMIT" held_relays 2 || fail "$uid: the input holds the requests of '$(input held | paste -sd ' ')', not of two relays"
handover="DVR: DVR/$uid/main/%Y%m%d-%H%M%S.mp4 was recorded by PID $E from an earlier publisher: it closes its segment, a new recorder follows"
wait_logged "$handover" || fail "$uid: no hand-over from recorder $E"
relays=$(input held | paste -sd ' ')
held "$E" || echo "note: recorder $E ended before the relays were answered: the second start may have found its relay still running"
input refuse > /dev/null
wait_for "$WAIT_LIMIT" all_ended $relays || fail "$uid: the relays $relays still run after a 404"

wait "$first" "$second" || true
for f in start1 start2; do
  [ "$(status_of "$SANDBOX/$f")" = 200 ] \
    || flaw "$uid: a start of a relay whose input answers 404 gave '$(cat "$SANDBOX/$f")' within $START_LIMIT s (relays $relays, held recorder $E)"
done
[ "$FLAWS" != 0 ] \
  || pass "$uid: both starts answered ($(head -1 "$SANDBOX/start1" | cut -d' ' -f2) s, $(head -1 "$SANDBOX/start2" | cut -d' ' -f2) s) though their relays $relays had ended"
all_ended "$E" || flaw "$uid: the earlier recorder $E still runs once the starts answered"
[ -z "$(live_recorders $uid)" ] || flaw "$uid: recorders '$(live_recorders $uid)' once the relays $relays have ended"
timed_post "$SANDBOX/stopall" $STOPALL_LIMIT /pipes/stopall
[ "$(status_of "$SANDBOX/stopall")" = 200 ] || flaw "POST /pipes/stopall gave '$(cat "$SANDBOX/stopall")' within $STOPALL_LIMIT s"
flawless
pass "$uid: a stop-all answered in $(head -1 "$SANDBOX/stopall" | cut -d' ' -f2) s; nothing records the output"
kill -CONT "$E" 2>/dev/null || true
kill_pids "$E"

# 2. ---------------------------------------------------------------------------
input serve > /dev/null
# stop_at_exec <uri>: waits for a child of the service that runs the relay of
# that input, and at once POSTs /pipes/stop of its id, again and again while
# the answer names it not found (the service starts a child before it knows
# it as one: a stop that comes first finds nothing to stop); prints the id,
# the last stop's status, how many were sent and the last answer.
stop_at_exec() {
  /usr/bin/python3 - "$SERVICE_PID" "$1" "$FLASK_PORT" "$START_LIMIT" <<'PY'
import glob, http.client, json, sys, time
service, uri, port, limit = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
end = time.monotonic() + limit

def relay():
    for children in glob.glob("/proc/%d/task/*/children" % service):
        try:
            pids = open(children).read().split()
        except OSError:
            continue
        for pid in pids:
            try:
                args = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
            except OSError:
                continue
            if args[0] == b"ffmpeg" and b"-re" in args and uri.encode() in args:
                return int(pid)

pid = None
while pid is None and time.monotonic() < end:
    pid = relay()
if pid is None:
    sys.exit("no relay of %s within %g s" % (uri, limit))
sent = 0
while time.monotonic() < end:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=limit)
    conn.request("POST", "/pipes/stop", json.dumps({"pids": [pid]}), {"Content-Type": "application/json"})
    answer = conn.getresponse()
    body = answer.read().decode()
    conn.close()
    sent += 1
    try:
        found = pid not in json.loads(body).get("notFound", [])
    except ValueError:
        found = True
    if answer.status != 200 or found:
        break
print(pid, answer.status, sent, body)
PY
}
for round in $(seq "$ROUNDS"); do
  uid=again$round
  settings=$(relay_of $uid "$uri" main)
  start_ok "$settings"
  relay=$(jq '.pidList[-1]' <<<"$API_BODY")
  rec=$(jq '.dvrPids[-1]' <<<"$API_BODY")
  wait_for "$WAIT_LIMIT" recording $uid || fail "$uid: recorder $rec records nothing"
  stop_pids "$relay" "$rec"
  [ -z "$(live_recorders $uid)" ] || fail "$uid: recorders '$(live_recorders $uid)' once the relay and its recorder were stopped"

  stop_at_exec "$uri" > "$SANDBOX/stop.$round" 2>&1 &
  watcher=$!
  timed_post "$SANDBOX/start.$round" $START_LIMIT /channels/start \
    "{\"settings\": $settings, \"numberOfPipes\": 1, \"typeRun\": \"packetizing\"}"
  wait "$watcher" || fail "$uid: the stop of the new relay: $(cat "$SANDBOX/stop.$round")"
  read -r new stop_status stops stop_answer < "$SANDBOX/stop.$round"
  [ "$(status_of "$SANDBOX/start.$round")" = 200 ] \
    || fail "$uid: the start whose relay $new was stopped at its exec gave '$(cat "$SANDBOX/start.$round")' within $START_LIMIT s"
  [ "$stop_status" = 200 ] && jq -e --argjson p "$new" '.stopped | index($p)' <<<"$stop_answer" >/dev/null \
    || fail "$uid: the stop of relay $new at its exec: $(cat "$SANDBOX/stop.$round")"
  all_ended "$new" || fail "$uid: relay $new still runs once its stop answered: $(grep "^State" "/proc/$new/status" 2>&1), $(command_of "$new" 2>&1)"
  timed_post "$SANDBOX/stopall.$round" $STOPALL_LIMIT /pipes/stopall
  [ "$(status_of "$SANDBOX/stopall.$round")" = 200 ] \
    || fail "$uid: POST /pipes/stopall gave '$(cat "$SANDBOX/stopall.$round")' within $STOPALL_LIMIT s"
  pass "$uid: the start answered in $(head -1 "$SANDBOX/start.$round" | cut -d' ' -f2) s, the stop of relay $new sent at its exec ($stops sent until one found it): $stop_answer"
done

kill_pids "$input_server"
kill "$SERVICE_PID"
stop_srs
