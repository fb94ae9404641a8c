#!/usr/bin/env bash
# What becomes of a recording when an operator stops a recorded channel and
# starts it again. Relayed channels that are not live (no watchdog), each
# recording its one output into segments of 6 s; each case a channel of its
# own:
# 1. One POST /pipes/stop names the relay and its recorder, in either order:
#    the recorder closes its open segment while the relay still publishes,
#    so the stop answers within a second (or within three ffmpeg runs on a
#    machine slow at that moment) and that segment decodes clean with both
#    streams. A recorder that cannot act on its SIGINT (held with
#    SIGSTOP) is killed at the end of its grace: that stop is over within 6 s
#    (or as much later as the machine is slow), and a second stop of both,
#    sent while that grace runs, waits for the same end and answers them as
#    stopped, each once however often it names them.
# 2. The relay alone is stopped (POST /pipes/stop of its pidList), or killed
#    with SIGKILL as an input outage ends it, and the channel is started again
#    with the same body: the new publisher is recorded by a recorder of its
#    own, every segment decodes clean with both streams and their durations
#    add up to the time recorded. Each session ends halfway through a
#    segment, so that its last segment holds seconds of both streams.
# 3. A start of a channel (a looping one) inside the grace of a stop-all
#    whose recorder cannot act: the answer names the recorder that runs,
#    and its segments decode clean.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

install_srs
SEGMENT=6
write_settings DVRsegment=$SEGMENT
start_service
wait_service_http
wait_port 1915 || fail "media server not up"
send_ts_udp 239.1.1.1 5000 1
sender=$SENDER_PID

# into_second <uid>: until the first segment has closed and the second has
# been open for 2 s. A segment holds no more than its head (48 bytes) until
# it is closed: its index and its packets are written then.
into_second() {
  wait_for "$WAIT_LIMIT" eval '[ "$(segments '"$1"' | wc -l)" -ge 2 ]' \
    || fail "$1 records nothing: $(ls -l "$(folder "$1")" 2>&1)"
  sleep 2
}

# ffmpeg_run: FFMPEG_RUN holds what an ffmpeg run costs on the machine at
# this moment, in seconds: a stop waits for a recorder to write its index and
# end.
ffmpeg_run() {
  local began
  began=$(now)
  ffmpeg -nostdin -hide_banner -v error -f lavfi -i anullsrc -t 0.1 -f null - || fail "ffmpeg does not run"
  FFMPEG_RUN=$(since "$began")
}

# start_relay <uid> [<settings> <typeRun>]: starts the channel, a recorded
# relay unless given; RELAY and RECORDER hold its children.
start_relay() {
  start_channel "${2:-$(recorded_relay "$1" false)}" 1 "${3:-packetizing}"
  [ "$API_STATUS" = 200 ] && [ "$(jq -r .started <<<"$API_BODY")" = true ] || fail "$1: start: $API_STATUS $API_BODY"
  RELAY=$(jq '.pidList[-1]' <<<"$API_BODY")
  RECORDER=$(jq '.dvrPids[-1]' <<<"$API_BODY")
}
# stop_pids <pid…>: one POST /pipes/stop naming them, in this order; TOOK
# holds the seconds it took to answer.
stop_pids() {
  local began
  began=$(now)
  api POST /pipes/stop "{\"pids\": [$(IFS=,; echo "$*")]}"
  TOOK=$(since "$began")
  [ "$API_STATUS" = 200 ] || fail "stop of $*: $API_STATUS $API_BODY"
  jq -e '(.stopped | length) == (.stopped | unique | length)' <<<"$API_BODY" >/dev/null \
    || fail "the stop of $* answered an id twice: $API_BODY"
  jq -e --arg ids "$*" '(.stopped | sort) == ($ids | split(" ") | map(tonumber) | unique)' <<<"$API_BODY" >/dev/null \
    || fail "the stop of $* answered $API_BODY"
  all_ended "$@" || fail "the stop of $* answered after $TOOK s, before they had all ended"
}
# check_clean <uid> <segment names…>: each decodes without an error and
# holds both streams.
check_clean() {
  local uid=$1 seg errors codecs
  shift
  for seg in "$@"; do
    errors=$(decode_errors "$(folder "$uid")/$seg")
    [ -z "$errors" ] || fail "$uid/$seg ($(stat -c %s "$(folder "$uid")/$seg") bytes) does not decode clean: $errors"
    codecs=$(stream_codecs "$(folder "$uid")/$seg")
    [ "$codecs" = "aac,h264" ] || fail "$uid/$seg holds the streams '$codecs'"
  done
}
# recorded_seconds <uid>: the durations of all the channel's segments, added.
recorded_seconds() {
  local seg total=0 d
  for seg in $(segments "$1"); do
    d=$(probe -show_entries format=duration -of csv=p=0 "$(folder "$1")/$seg")
    total=$(awk -v t="$total" -v d="${d:-0}" 'BEGIN { print t + d }')
  done
  echo "$total"
}

# 1. A stop of the relay and its recorder, in either order, while the
# recorder's second segment is open with two seconds in it.
stop_named() {  # stop_named <uid> <order>
  local uid=$1 order=$2
  start_relay "$uid"
  into_second "$uid"
  local bound
  ffmpeg_run
  if [ "$order" = relay-first ]; then stop_pids "$RELAY" "$RECORDER"; else stop_pids "$RECORDER" "$RELAY"; fi
  # Within 1 s, or on a machine slow at that moment within three such runs,
  # but always well within the recorder's grace of 5 s.
  bound=$(awk -v r="$FFMPEG_RUN" 'BEGIN { b = 3 * r; if (b < 1) b = 1; if (b > 4) b = 4; print b }')
  below "$TOOK" "$bound" \
    || fail "$uid: the stop ($order) took $TOOK s (bound $bound s, an ffmpeg run $FFMPEG_RUN s): the recorder waited out its grace"
  check_clean "$uid" "$(newest "$uid")"
  pass "$uid: a stop naming the relay and its recorder ($order) in $TOOK s (bound $bound s); its open segment $(newest "$uid") decodes clean"
}

# A recorder that cannot act on SIGINT: killed at the end of its grace.
stop_held() {  # stop_held <uid>
  start_relay "$1"
  into_second "$1"
  kill -STOP "$RECORDER"
  wait_for "$WAIT_LIMIT" held "$RECORDER" || fail "recorder $RECORDER is not held"
  ffmpeg_run
  # Two such stops at once: the second waits for the first one's ending of
  # them and answers them as stopped too.
  (stop_pids "$RELAY" "$RECORDER"; echo "$TOOK") > "$SANDBOX/$1.first" &
  local first=$!
  sleep 0.5
  stop_pids "$RECORDER" "$RELAY" "$RECORDER"
  wait $first || fail "$1: the first stop failed: $(cat "$SANDBOX/$1.first")"
  below "$TOOK" "$(awk -v r="$FFMPEG_RUN" 'BEGIN { b = 3 * r; if (b < 1) b = 1; print 5 + b }')" \
    || fail "the second stop of a held recorder and its relay took $TOOK s (an ffmpeg run $FFMPEG_RUN s)"
  TOOK=$(tail -1 "$SANDBOX/$1.first")
  below "$TOOK" "$(awk -v r="$FFMPEG_RUN" 'BEGIN { b = 3 * r; if (b < 1) b = 1; print 5 + b }')" \
    || fail "the stop of a held recorder and its relay took $TOOK s (an ffmpeg run $FFMPEG_RUN s)"
  pass "$1: a stop of a held recorder and its relay in $TOOK s, and a second one beside it"
}

# 2. The relay alone ends, by a stop of its id or by SIGKILL, and the
# channel is started again 4 s later. What each session recorded lies
# between the time from its first segment's appearance to its publisher's
# end (the recorder has read a little before it writes the segment's head)
# and the time from its start's answer to that end. A session lasts some
# 12 s, and ends once its newest segment is halfway through: a stop right
# after a cut would leave a last segment of one key frame and no audio.
SESSION=12
# session_end <uid>: SESSION seconds on, until the newest segment is
# halfway through.
session_end() {
  sleep $SESSION
  wait_for "$WAIT_LIMIT" half_through $SEGMENT "$1" main \
    || fail "$1: no segment came halfway through: $(segments "$1" | tr '\n' ' ')"
}
restart() {  # restart <uid> <stop|kill>
  local uid=$1 how=$2 first mark rec answered appeared least=0 most=0 total
  start_relay "$uid"
  answered=$(now)
  first=$RECORDER
  wait_for "$WAIT_LIMIT" eval '[ -n "$(newest '"$uid"')" ]' || fail "$uid records nothing"
  appeared=$(now)
  session_end "$uid"
  least=$(since "$appeared") most=$(since "$answered")
  if [ "$how" = stop ]; then
    stop_pids "$RELAY"
  else
    kill -KILL "$RELAY"
    wait_for "$WAIT_LIMIT" all_ended "$RELAY" || fail "$uid: relay $RELAY outlived SIGKILL"
  fi
  [ "$(live_recorders "$uid")" = "$first" ] || fail "$uid: recorders '$(live_recorders "$uid")' once the relay ended"
  sleep 4
  mark=$(newest "$uid")
  start_relay "$uid"
  answered=$(now)
  # The earlier recorder has closed its segment at the new relay's first
  # packet, and a recorder of the new session records.
  second() { [ -n "$(segments_after "$uid" "$mark")" ] && all_ended "$first"; }
  wait_for "$WAIT_LIMIT" second \
    || fail "$uid: no recorder of the new session: recorders '$(live_recorders "$uid")', segments $(segments "$uid" | tr '\n' ' ')"
  appeared=$(now)
  rec=$(live_recorders "$uid")
  [ "$(wc -w <<<"$rec")" = 1 ] && [ "$rec" != "$first" ] || fail "$uid: recorders '$rec' after the start (the first was $first)"
  channel_field "$uid" '.dvrPids[]' | grep -qx "$rec" || fail "$uid: dvrPids $(channel_field "$uid" .dvrPids) lack $rec"
  jq -e --argjson r "$rec" '.dvrPids | index($r)' <<<"$API_BODY" >/dev/null || fail "$uid: the start's answer names no $rec: $API_BODY"
  session_end "$uid"
  least=$(awk -v a="$least" -v b="$(since "$appeared")" 'BEGIN { print a + b }')
  most=$(awk -v a="$most" -v b="$(since "$answered")" 'BEGIN { print a + b }')
  stop_pids "$RELAY" "$rec"
  check_clean "$uid" $(segments "$uid")
  total=$(recorded_seconds "$uid")
  awk -v t="$total" -v l="$least" -v m="$most" 'BEGIN { exit !(t > l - 3 && t < m + 2) }' \
    || fail "$uid: the segments last $total s, $least to $most s were recorded: $(segments "$uid" | tr '\n' ' ')"
  pass "$uid: relay ended by $how and started again: $(segments "$uid" | wc -l) segments decode clean, $total s for $least to $most s recorded"
}

# The cases of 1 and 2 side by side, each on a channel of its own.
beside stop_named named1 relay-first
beside stop_named named2 recorder-first
beside stop_held named3
beside restart again1 stop
beside restart again2 kill
join_beside "a case failed"

# 3. A stop-all whose recorder cannot act, and a start of the same channel
# 1.5 s into its grace. The channel loops a clip, whose probe takes moments:
# its start reaches the recorder well within the grace.
clip="$SANDBOX/clip.mp4"
make_clip "$clip" 60
looping=$(jq -nc --arg uri "$clip" '{uid: "during1", live: false, packetizer: "x", in: [{uri: $uri}],
  out: [{type: "rtmp"}], pipes: [{name: "main", vbitrate: 1000000, dvr: true}]}')
start_relay during1 "$looping" looping
dying=$RECORDER
wait_for "$WAIT_LIMIT" has_socket "$dying" || fail "recorder $dying has not connected"
into_second during1
kill -STOP "$dying"
wait_for "$WAIT_LIMIT" held "$dying" || fail "recorder $dying is not held"
mark=$(newest during1)
(api POST /pipes/stopall; echo "$API_STATUS $API_BODY") > "$SANDBOX/stopall" &
stopping=$!
sleep 1.5
start_relay during1 "$looping" looping
wait $stopping
read -r status _ < "$SANDBOX/stopall"
[ "$status" = 200 ] || fail "stopall: $(cat "$SANDBOX/stopall")"
all_ended "$dying" || fail "the dying recorder $dying still runs"
rec=$(live_recorders during1)
[ "$(wc -w <<<"$rec")" = 1 ] && [ "$rec" = "$RECORDER" ] || fail "recorders '$rec' after the start, which answered $API_BODY"
channel_field during1 '.dvrPids[]' | grep -qx "$rec" || fail "dvrPids $(channel_field during1 .dvrPids) lack $rec"
# Two segments of the new recorder: the first of them is closed.
recorded_twice() { [ "$(segments_after during1 "$mark" | wc -l)" -ge 2 ]; }
wait_for "$WAIT_LIMIT" recorded_twice || fail "no new segments: $(segments during1 | tr '\n' ' ')"
[ "$(live_recorders during1)" = "$rec" ] || fail "recorders '$(live_recorders during1)', was $rec"
stop_pids "$RELAY" "$rec"
check_clean during1 $(segments_after during1 "$mark")
pass "a start inside a stop-all's grace: recorder $rec (not $dying) in the answer, $(segments_after during1 "$mark" | wc -l) new segments decode clean"

kill_pids "$sender"
kill "$SERVICE_PID"
stop_srs
