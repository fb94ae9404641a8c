#!/usr/bin/env bash
# A segment holds one session: a recorder reads one publisher's session of an
# output, and a new session (whose timestamps start again) is recorded by a
# recorder of its own, or not at all. Recorded relays that are not live (no
# watchdog), each on a channel and an input of its own:
# - Started again without recording: the relay is stopped by its id alone,
#   so its recorder waits with its segment open; 2 s later the same body is
#   started again with `dvr` false for that output. That start, which
#   publishes the output anew, ends the earlier recorder at its new publisher
#   and starts none: the segments hold the first session only.
# - The publisher replaced while another publishes: the same body is started
#   again while the relay publishes (its relay, the output's second
#   publisher, reads its input for a few seconds before it connects, and the
#   media server would refuse it while the first publishes); at that start's
#   answer the first relay is killed from outside, and the second one
#   publishes. The earlier recorder closes its segment and a new recorder
#   records the new session, until POST /pipes/stopall.
# In both, every segment decodes clean and holds both streams, and the
# durations of the segments add up to the time the output was published while
# it was recorded.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

install_srs
write_settings DVRsegment=4
start_service
wait_service_http
wait_port 1915 || fail "media server not up"

# The length of each session.
SESSION=12
# The bound of a hand-over of the recording to a new session: the earlier
# recorder waits up to 20 s for the new publisher's first packet, then has
# its grace of 5 s.
HANDOVER_LIMIT=30

# connected <pid>: the process has a connection to the media server.
connected() { ss -tnpH state established '( dport = :1915 )' | grep -q "pid=$1,"; }
connected_or_ended() { connected "$1" || all_ended "$1"; }
# sleep_until <time> <seconds>: sleeps what is left of the seconds from it.
sleep_until() { sleep "$(awk -v s="$2" -v t="$(since "$1")" 'BEGIN { d = s - t; print (d > 0 ? d : 0) }')"; }
# add <a> <b>: their sum.
add() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'; }
# relay_on <uid> <group> <port>: a recorded relay, not live, of its own input.
relay_on() { recorded_relay "$1" false | jq -c --arg uri "udp://$2:$3" '.in[0].uri = $uri'; }
# new_recorder <uid> <earlier>: the earlier recorder has ended and one other
# records the output.
new_recorder() {
  local rec
  all_ended "$2" || return 1
  rec=$(live_recorders "$1")
  [ "$(wc -w <<<"$rec")" = 1 ] && [ "$rec" != "$2" ]
}

# judge <uid> <least> <most>: every segment decodes clean and holds both
# streams, and their durations add up to between 75 % of least and 125 % of
# most seconds (the time recorded, as the test could bound it).
judge() {
  local uid=$1 least=$2 most=$3 seg file errors codecs d total=0 listed=""
  [ -n "$(segments "$uid")" ] || { flaw "$uid recorded nothing"; return; }
  for seg in $(segments "$uid"); do
    file="$(folder "$uid")/$seg"
    d=$(probe -show_entries format=duration -of csv=p=0 "$file") || true
    listed+=" $seg ($(stat -c %s "$file") bytes, ${d:-no} s)"
    total=$(add "$total" "${d:-0}")
    errors=$(decode_errors "$file")
    [ -z "$errors" ] || flaw "$uid: $seg ($(stat -c %s "$file") bytes) does not decode clean: $errors"
    codecs=$(stream_codecs "$file") || codecs=""
    [ "$codecs" = "aac,h264" ] || flaw "$uid: $seg holds the streams '$codecs'"
  done
  awk -v t="$total" -v l="$least" -v m="$most" 'BEGIN { exit !(t >= 0.75 * l && t <= 1.25 * m) }' \
    || flaw "$uid: the segments last $total s together, for $least to $most s recorded"
  JUDGED="$total s for $least to $most s recorded:$listed"
}

# The first session of a case: a recorded relay of its own input, for
# SESSION seconds. RELAY and RECORDER hold its children, ANSWERED and
# APPEARED the moments of the start's answer and of its first segment.
first_session() {
  local uid=$1 body=$2
  start_ok "$body"
  ANSWERED=$(now)
  RELAY=$(jq '.pidList[-1]' <<<"$API_BODY")
  RECORDER=$(jq '.dvrPids[-1]' <<<"$API_BODY")
  wait_for "$WAIT_LIMIT" recording "$uid" || fail "$uid: recorder $RECORDER records nothing"
  APPEARED=$(now)
  [ "$(live_recorders "$uid")" = "$RECORDER" ] || fail "$uid: the recorders '$(live_recorders "$uid")' (the start named $RECORDER)"
  sleep "$SESSION"
}

# unrecorded <uid> <group> <port>: the relay stopped alone, the same body
# started again with dvr false.
unrecorded() {
  local uid=$1 body sender relay rec least most answer second published
  send_ts_udp "$2" "$3" 1
  sender=$SENDER_PID
  body=$(relay_on "$uid" "$2" "$3")
  first_session "$uid" "$body"
  relay=$RELAY rec=$RECORDER
  least=$(since "$APPEARED")
  stop_pids "$relay"
  most=$(since "$ANSWERED")
  [ "$(live_recorders "$uid")" = "$rec" ] || fail "$uid: the recorders '$(live_recorders "$uid")' once the relay ended (was $rec)"
  sleep 2

  start_ok "$(jq -c '.pipes[0].dvr = false' <<<"$body")"
  second=$(now)
  answer=$API_BODY
  relay=$(jq '.pidList[-1]' <<<"$answer")
  jq -e --argjson r "$rec" '.dvrPids - [$r] == []' <<<"$answer" >/dev/null \
    || flaw "$uid: the start with dvr false answered recorders besides the earlier $rec: $answer"
  wait_for "$WAIT_LIMIT" connected_or_ended "$relay" && connected "$relay" \
    || fail "$uid: the relay $relay of the start again does not publish"
  published=$(now)
  wait_for "$HANDOVER_LIMIT" all_ended "$rec" \
    || flaw "$uid: the earlier recorder $rec still runs $(since "$second") s after the start that published the output anew"
  sleep_until "$published" "$SESSION"
  local running
  running=$(live_recorders "$uid")
  [ -z "$running" ] || flaw "$uid: the recorders '$running' run once the output's dvr is false (the earlier was $rec)"
  # Everything of the channel that runs.
  stop_pids "$relay" $running
  kill_pids "$sender"
  judge "$uid" "$least" "$most"
  [ "$FLAWS" = 0 ] || { echo "$uid: $JUDGED" >&2; exit 1; }
  echo "ok: $uid: started again with dvr false, the earlier recorder $rec ended; $JUDGED"
}

# replaced <uid> <group> <port>: the same body started again, and the first
# relay killed at that start's answer.
replaced() {
  local uid=$1 body sender relay rec relay2 answer killed published least most rec2
  send_ts_udp "$2" "$3" 1
  sender=$SENDER_PID
  body=$(relay_on "$uid" "$2" "$3")
  first_session "$uid" "$body"
  relay=$RELAY rec=$RECORDER

  start_ok "$body"
  answer=$API_BODY
  relay2=$(jq '.pidList[-1]' <<<"$answer")
  [ "$relay2" != "$relay" ] || fail "$uid: the start again added no relay: $answer"
  ! all_ended "$relay" || fail "$uid: the first relay $relay ended before the start again answered"
  # That start found the output published and recorded: its relay is a
  # second publisher, not one that publishes the output anew.
  grep -qF "DVR/$uid/main/%Y%m%d-%H%M%S.mp4 is recorded already by PID $rec" "$(service_log)" \
    || fail "$uid: the start again did not find the output recorded by $rec"
  # It has not connected yet: the media server would refuse it, and it would end.
  ! connected "$relay2" || fail "$uid: the relay $relay2 of the start again published before the first relay was killed"
  kill -KILL "$relay"
  killed=$(now)
  least=$(since "$APPEARED") most=$(since "$ANSWERED")
  wait_for "$WAIT_LIMIT" all_ended "$relay" || fail "$uid: relay $relay outlived SIGKILL"
  wait_for "$WAIT_LIMIT" connected_or_ended "$relay2" && connected "$relay2" \
    || fail "$uid: the relay $relay2 of the start again ended without publishing once the first one was killed"
  published=$(now)
  wait_for "$HANDOVER_LIMIT" new_recorder "$uid" "$rec" \
    || flaw "$uid: no recorder of the new session $(since "$published") s after it began: the recorders '$(live_recorders "$uid")' (the earlier was $rec)"
  rec2=$(live_recorders "$uid")
  sleep_until "$published" "$SESSION"

  # The stop-all would end the other case's children too: it comes once that
  # case has stopped its own.
  wait_for $((3 * WAIT_LIMIT)) test -e "$SANDBOX/unrecorded.done" || fail "$uid: the other case did not end"
  least=$(add "$least" "$(since "$published")")
  api POST /pipes/stopall
  [ "$API_STATUS" = 200 ] || flaw "$uid: stopall answered $API_STATUS: $API_BODY"
  most=$(add "$most" "$(since "$killed")")
  all_ended "$relay2" $rec2 || flaw "$uid: stopall answered before relay $relay2 and recorders '$rec2' had ended"
  kill_pids "$sender"
  judge "$uid" "$least" "$most"
  [ "$FLAWS" = 0 ] || { echo "$uid: $JUDGED" >&2; exit 1; }
  echo "ok: $uid: relay $relay killed, relay $relay2 took over, recorder $rec2 after $rec; $JUDGED"
}

# done_after <file> <case…>: runs the case, then marks its end in the file.
done_after() {
  local file=$1 rc=0
  shift
  ("$@") || rc=$?
  touch "$file"
  return $rc
}

beside done_after "$SANDBOX/unrecorded.done" unrecorded restarted1 239.1.1.21 5021
beside replaced replaced1 239.1.1.22 5022
join_beside "a segment held more than one session"
pass "each segment holds one session: a start again without recording and a publisher replaced while another publishes"

kill "$SERVICE_PID"
stop_srs
