#!/usr/bin/env bash
# A stop that names a child another stop keeps alive for a while. A recorded
# relay whose input has gone quiet (its UDP sender held with SIGSTOP): stop A
# names the relay and its recorder, which acts on its SIGINT only at its next
# packet, so A keeps the relay running until the recorder has closed its
# segment. Stop B, 0.5 s later, names the relay alone; 1 s after stop A the
# input sends again.
# - Stop B waits for stop A's ending of the relay: it answers once the relay
#   has ended, after the input came back, and answers the relay as stopped.
#   Had it killed the relay at once, the recorder would get no packet and be
#   killed at the end of its grace, its open segment left without an index.
# - Stop A's recorder closed its segment: every segment of the channel decodes
#   clean, holds both streams and has its index; both stops answer 200.
# - Beside it, the same channel stopped by A alone: its segment closes clean
#   (what the first case is measured against).
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

install_srs
# Segments long enough that the one open when the input pauses is the last
# one: the recorder closes it at its first packet after the pause.
write_settings DVRsegment=10
start_service
wait_service_http
wait_port 1915 || fail "media server not up"

held() { grep -q '^State:[[:space:]]*T' "/proc/$1/status"; }
# received_by <pid>: the bytes the process's connection to the media server
# has received (the recorder reads one stream over it).
received_by() {
  ss -tinpH state established '( dport = :1915 )' |
    awk -v p="pid=$1," '/users:/ { mine = index($0, p) > 0; next }
      mine && match($0, /bytes_received:[0-9]+/) { print substr($0, RSTART + 15, RLENGTH - 15); mine = 0 }'
}
# drained <pid>: the recorder has received nothing for a second: what the
# relay and the media server had on the way when the input paused has come.
drained() {
  local before after
  before=$(received_by "$1")
  sleep 1
  after=$(received_by "$1")
  [ -n "$before" ] && [ "$before" = "$after" ]
}

# stop_timed <file> <began> <pid…>: one POST /pipes/stop naming them; writes
# its status, the seconds from began to its answer, whether each named child
# had ended at that moment (a "1" or "0" each) and the answer, one per line.
stop_timed() {
  local file=$1 began=$2 ended="" p
  shift 2
  api POST /pipes/stop "{\"pids\": [$(IFS=,; echo "$*")]}"
  local took
  took=$(since "$began")
  for p in "$@"; do all_ended "$p" && ended+=1 || ended+=0; done
  printf '%s\n%s\n%s\n%s\n' "$API_STATUS" "$took" "$ended" "$API_BODY" > "$file"
}


# has_index <file>: the MP4 file has a top-level moov box, which the
# recorder writes when it closes the segment.
has_index() {
  /usr/bin/python3 - "$1" <<'EOF'
import struct, sys
with open(sys.argv[1], "rb") as f:
    while True:
        head = f.read(8)
        if len(head) < 8:
            sys.exit(1)
        size, kind = struct.unpack(">I4s", head)
        if kind == b"moov":
            sys.exit(0)
        if size == 1:
            size = struct.unpack(">Q", f.read(8))[0] - 8
        elif size == 0:
            sys.exit(1)
        if size < 8:
            sys.exit(1)
        f.seek(size - 8, 1)
EOF
}

# check_segments <uid> <recorder>: every segment decodes clean, holds both
# streams and its index (moov); SEGMENTS describes them.
check_segments() {
  local uid=$1 seg file errors codecs
  SEGMENTS=""
  [ -n "$(segments "$uid")" ] || { flaw "$uid recorded nothing"; return; }
  for seg in $(segments "$uid"); do
    file="$(folder "$uid")/$seg"
    SEGMENTS+=" $seg ($(stat -c %s "$file") bytes)"
    errors=$(decode_errors "$file")
    [ -z "$errors" ] || flaw "$uid: recorder $2 left $seg ($(stat -c %s "$file") bytes) that does not decode clean: $errors"
    codecs=$(stream_codecs "$file")
    [ "$codecs" = "aac,h264" ] || flaw "$uid: recorder $2 left $seg holding the streams '$codecs'"
    has_index "$file" || flaw "$uid: recorder $2 left $seg ($(stat -c %s "$file") bytes) without an index"
  done
}

# paused <uid> <group> <port> <with stop B: yes|no>
paused() {
  local uid=$1 group=$2 port=$3 second=$4 sender relay rec began a b
  send_ts_udp "$group" "$port" 1
  sender=$SENDER_PID
  start_channel "$(recorded_relay "$uid" false | jq -c --arg uri "udp://$group:$port" '.in[0].uri = $uri')" 1 packetizing
  [ "$API_STATUS" = 200 ] && [ "$(jq -r .started <<<"$API_BODY")" = true ] || fail "$uid: start: $API_STATUS $API_BODY"
  relay=$(jq '.pidList[-1]' <<<"$API_BODY")
  rec=$(jq '.dvrPids[-1]' <<<"$API_BODY")
  wait_for "$WAIT_LIMIT" eval '[ -n "$(newest '"$uid"')" ]' || fail "$uid: recorder $rec records nothing"
  sleep 2
  kill -STOP "$sender"
  wait_for "$WAIT_LIMIT" held "$sender" || fail "$uid: the sender $sender is not held"
  wait_for "$WAIT_LIMIT" drained "$rec" \
    || fail "$uid: recorder $rec still receives (or has no connection to the media server): '$(received_by "$rec")' bytes"

  began=$(now)
  stop_timed "$SANDBOX/$uid.a" "$began" "$relay" "$rec" &
  a=$!
  if [ "$second" = yes ]; then
    sleep 0.5
    stop_timed "$SANDBOX/$uid.b" "$began" "$relay" &
    b=$!
  fi
  sleep "$(awk -v t="$(since "$began")" 'BEGIN { d = 1 - t; print (d > 0 ? d : 0) }')"
  kill -CONT "$sender"
  local resumed
  resumed=$(since "$began")
  wait "$a"
  [ "$second" = no ] || wait "$b"
  kill_pids "$sender"

  local status took ended answer
  { read -r status; read -r took; read -r ended; read -r answer; } < "$SANDBOX/$uid.a"
  [ "$status" = 200 ] || flaw "$uid: stop A of relay $relay and recorder $rec answered $status after $took s: $answer"
  jq -e --argjson r "$relay" --argjson d "$rec" '(.stopped | sort) == ([$r, $d] | sort) and .notFound == []' \
    <<<"$answer" >/dev/null 2>&1 || flaw "$uid: stop A of relay $relay and recorder $rec answered $answer"
  [ "$ended" = 11 ] || flaw "$uid: stop A answered after $took s, before relay $relay and recorder $rec had ended ($ended)"
  local a_took=$took
  local b_text=""
  if [ "$second" = yes ]; then
    { read -r status; read -r took; read -r ended; read -r answer; } < "$SANDBOX/$uid.b"
    [ "$status" = 200 ] || flaw "$uid: stop B of relay $relay answered $status after $took s: $answer"
    [ "$ended" = 1 ] \
      || flaw "$uid: stop B of relay $relay (sent 0.5 s after stop A) answered $took s after stop A, the relay still running (the input resumed at $resumed s; stop A answered at $a_took s): $answer"
    jq -e --argjson r "$relay" '.stopped == [$r] and .notFound == []' <<<"$answer" >/dev/null 2>&1 \
      || flaw "$uid: stop B of relay $relay answered $answer"
    # It waited for what stop A does after the input came back.
    below "$resumed" "$took" \
      || flaw "$uid: stop B of relay $relay answered $took s after stop A, before the input resumed at $resumed s"
    b_text="; stop B of the relay answered at $took s, the relay $([ "$ended" = 1 ] && echo ended || echo "still running") then"
  fi
  check_segments "$uid" "$rec"
  [ "$FLAWS" = 0 ] || { echo "$uid: input resumed at $resumed s; stop A answered at $a_took s$b_text; segments:$SEGMENTS" >&2; exit 1; }
  echo "ok: $uid: input resumed at $resumed s; stop A of relay $relay and recorder $rec answered at $a_took s$b_text; segments clean:$SEGMENTS"
}

beside paused paused1 239.1.1.5 5005 yes
beside paused paused2 239.1.1.6 5006 no
join_beside "a stop of a relay held for its recorder went wrong"
pass "a stop of a relay that another stop keeps for its recorder waits for that stop; the recorder closed its segment"

kill "$SERVICE_PID"
stop_srs
