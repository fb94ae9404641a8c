#!/usr/bin/env bash
# Stops that meet on a recorded relay whose input has gone quiet (its UDP
# sender held with SIGSTOP). Its recorder acts on its SIGINT only at its next
# packet, so no stop may kill the relay before the recorder that a stop has
# asked to close has ended: without the relay's packets the recorder is
# killed at the end of its grace, its open segment left without an index.
# Stop A comes first; stop B, 0.5 s later, names the relay alone; 1 s after
# stop A the input sends again. The cases, each on a channel of its own:
# - A names the relay and its recorder: A keeps the relay running until the
#   recorder has closed its segment, and B waits for A's ending of the relay.
# - A names the recorder alone: B waits for A's recorder to close its segment
#   before it kills the relay.
# - A names the relay and its recorder, and no stop B (what the other cases
#   are measured against).
# In each, every stop answers 200 with the ids it named, once they have
# ended; stop B answers after the input came back; the recorder closed its
# segment: every segment of the channel decodes clean, holds both streams and
# has its index.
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
    codecs=$(stream_codecs "$file") || codecs=""
    [ "$codecs" = "aac,h264" ] || flaw "$uid: recorder $2 left $seg holding the streams '$codecs'"
    has_index "$file" || flaw "$uid: recorder $2 left $seg ($(stat -c %s "$file") bytes) without an index"
  done
}

# check_stop <uid> <label> <file> <pid…>: what stop_timed wrote of the stop
# that named these children: 200, the ids it named as stopped and none as not
# found, each ended at its answer. TOOK holds the seconds to its answer.
check_stop() {
  local uid=$1 label=$2 file=$3 status ended answer all
  shift 3
  { read -r status; read -r TOOK; read -r ended; read -r answer; } < "$file"
  all=$(printf '1%.0s' "$@")
  [ "$status" = 200 ] || flaw "$uid: stop $label of $* answered $status after $TOOK s: $answer"
  jq -e --arg ids "$*" '(.stopped | sort) == ($ids | split(" ") | map(tonumber) | sort) and .notFound == []' \
    <<<"$answer" >/dev/null 2>&1 || flaw "$uid: stop $label of $* answered $answer"
  [ "$ended" = "$all" ] || flaw "$uid: stop $label of $* answered after $TOOK s, before they had all ended ($ended): $answer"
}

# ids_of <names> <relay> <recorder>: the ids of the children named.
ids_of() { sed -e "s/relay/$2/; s/recorder/$3/; s/,/ /g" <<<"$1"; }

# paused <uid> <group> <port> <stop A> <stop B>: the children each stop
# names, "relay" and "recorder" joined by ","; "-" for no stop B.
paused() {
  local uid=$1 group=$2 port=$3 names_a=$4 names_b=$5 sender relay rec began a b
  send_ts_udp "$group" "$port" 1
  sender=$SENDER_PID
  start_channel "$(recorded_relay "$uid" false | jq -c --arg uri "udp://$group:$port" '.in[0].uri = $uri')" 1 packetizing
  [ "$API_STATUS" = 200 ] && [ "$(jq -r .started <<<"$API_BODY")" = true ] || fail "$uid: start: $API_STATUS $API_BODY"
  relay=$(jq '.pidList[-1]' <<<"$API_BODY")
  rec=$(jq '.dvrPids[-1]' <<<"$API_BODY")
  local ids_a ids_b=""
  ids_a=$(ids_of "$names_a" "$relay" "$rec")
  [ "$names_b" = - ] || ids_b=$(ids_of "$names_b" "$relay" "$rec")
  wait_for "$WAIT_LIMIT" eval '[ -n "$(newest '"$uid"')" ]' || fail "$uid: recorder $rec records nothing"
  sleep 2
  kill -STOP "$sender"
  wait_for "$WAIT_LIMIT" held "$sender" || fail "$uid: the sender $sender is not held"
  wait_for "$WAIT_LIMIT" drained "$rec" \
    || fail "$uid: recorder $rec still receives (or has no connection to the media server): '$(received_by "$rec")' bytes"

  began=$(now)
  stop_timed "$SANDBOX/$uid.a" "$began" $ids_a &
  a=$!
  if [ -n "$ids_b" ]; then
    sleep 0.5
    stop_timed "$SANDBOX/$uid.b" "$began" $ids_b &
    b=$!
  fi
  sleep "$(awk -v t="$(since "$began")" 'BEGIN { d = 1 - t; print (d > 0 ? d : 0) }')"
  kill -CONT "$sender"
  local resumed
  resumed=$(since "$began")
  wait "$a"
  [ -z "$ids_b" ] || wait "$b"
  kill_pids "$sender"

  check_stop "$uid" "A ($names_a)" "$SANDBOX/$uid.a" $ids_a
  local a_took=$TOOK
  local b_text=""
  if [ -n "$ids_b" ]; then
    check_stop "$uid" "B ($names_b, sent 0.5 s after stop A)" "$SANDBOX/$uid.b" $ids_b
    # It waited for what stop A does after the input came back.
    below "$resumed" "$TOOK" \
      || flaw "$uid: stop B of $names_b $ids_b answered $TOOK s after stop A of $names_a $ids_a, before the input resumed at $resumed s (stop A answered at $a_took s)"
    b_text="; stop B of $names_b answered at $TOOK s"
  fi
  check_segments "$uid" "$rec"
  [ "$FLAWS" = 0 ] || { echo "$uid: input resumed at $resumed s; stop A of $names_a answered at $a_took s$b_text; segments:$SEGMENTS" >&2; exit 1; }
  echo "ok: $uid: input resumed at $resumed s; stop A of $names_a ($ids_a) answered at $a_took s$b_text; segments clean:$SEGMENTS"
}

# <uid> <group> <port> <stop A> <stop B>
CASES=(
  "paused1 239.1.1.5 5005 relay,recorder relay"
  "paused2 239.1.1.6 5006 relay,recorder -"
  "paused3 239.1.1.7 5007 recorder relay"
)
for c in "${CASES[@]}"; do
  beside paused $c
done
join_beside "a stop of a relay held for its recorder went wrong"
pass "a stop that would kill a relay whose recorder another stop is closing waits for that recorder; every recorder closed its segment"

kill "$SERVICE_PID"
stop_srs
