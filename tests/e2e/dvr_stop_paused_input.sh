#!/usr/bin/env bash
# Stops that meet on a recorded relay whose input has gone quiet (its UDP
# sender held with SIGSTOP). Its recorder acts on its SIGINT only at its next
# packet, so no stop may kill the relay before the recorder that a stop has
# asked to close has ended: without the relay's packets the recorder is
# killed at the end of its grace, its open segment left without an index.
# With the input held, stop A is sent; once the service has taken A's ids
# (it logs "Matando o PID: <id>" for each as it takes it), stop B, which
# names the relay alone; once B's is taken too, the input sends again. The
# cases, each on a channel of its own:
# - A names the relay and its recorder: A keeps the relay running until the
#   recorder has closed its segment, and B waits for A's ending of the relay.
# - A names the recorder alone: B waits for A's recorder to close its segment
#   before it kills the relay.
# - A names the relay and its recorder, and no stop B (what the other cases
#   are measured against).
# In each, every stop answers 200 with the ids it named, once they have
# ended; when stop B answers, the recorder has ended and its segment is
# closed; every segment of the channel decodes clean, holds both streams and
# has its index, and the last one ends with media the input sent after it
# resumed (a reader of the output beside the recorder lists what was
# published before the pause).
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

install_srs
# Segments long enough that the one open when the input pauses is the first
# and last one, whatever the relay sent in a burst at its start: the
# recorder closes it at its first packet after the pause, and it holds
# seconds of both streams.
write_settings DVRsegment=60
start_service
wait_service_http
wait_port 1915 || fail "media server not up"

# connection_of <pid>: the bytes the process's connection to the media
# server has received and those waiting in its receive queue, unread.
connection_of() {
  ss -tinpH state established '( dport = :1915 )' |
    awk -v p="pid=$1," '/users:/ { mine = index($0, p) > 0; queued = $1; next }
      mine && match($0, /bytes_received:[0-9]+/) { print substr($0, RSTART + 15, RLENGTH - 15), queued; mine = 0 }'
}
# drained <pid…>: each process has received nothing for a second and has
# read all it received: what the relay and the media server had on the way
# when the input paused has come and been read.
drained() {
  local p before=() after=() i=0
  for p in "$@"; do before+=("$(connection_of "$p")"); done
  sleep 1
  for p in "$@"; do
    after=($(connection_of "$p"))
    [ "${#after[@]}" = 2 ] && [ "${before[$i]}" = "${after[*]}" ] && [ "${after[1]}" = 0 ] || return 1
    i=$((i + 1))
  done
}
# takes <id>: how many times a stop has taken the id.
takes() { grep -cxF -- "Matando o PID: $1" "$(service_log)" || true; }
taken() { [ "$(takes "$1")" -ge "$2" ]; }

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
# closed <uid> <recorder>: the recorder has ended, and every segment of the
# channel has its index.
closed() {
  local seg
  all_ended "$2" || return 1
  for seg in $(segments "$1"); do has_index "$(folder "$1")/$seg" || return 1; done
}

# PACKETS: the ffprobe arguments that list "codec type,dts in seconds,size"
# of each packet, in the order read.
PACKETS=(-v error -show_packets -show_entries packet=codec_type,dts_time,size -of csv=p=0)
# after_pause <listed before the pause> <segment…>: how many packets the
# segments (the channel's, in their order) hold past the last ones published
# before the pause. The reader and the recorder read the same packets: the
# last video packets published before the pause, by their sizes, are found
# in the recorder's video, which runs on from segment to segment without a
# gap. The last segment has timestamps of its own (each begins at 0): the
# reader's timestamp of the last video packet before the pause places its
# audio too.
after_pause() {
  local before=$1
  shift
  /usr/bin/python3 - "$before" "$WAIT_LIMIT" "$@" <<'EOF'
import subprocess, sys
before, limit, segments = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

def listed(lines):
    kinds = {"video": [], "audio": []}
    for line in lines:
        f = line.strip().split(",")
        if len(f) == 3 and f[0] in kinds and f[1] != "N/A":
            kinds[f[0]].append((float(f[1]), int(f[2])))
    return kinds

read = listed(open(before))
video, last = [], None  # video: (segment, seconds, size) of the recorder's, in order
for n, path in enumerate(segments):
    last = listed(subprocess.run(["ffprobe", "-v", "error", "-show_packets", "-show_entries",
                                  "packet=codec_type,dts_time,size", "-of", "csv=p=0", path],
                                 capture_output=True, text=True, timeout=limit).stdout.splitlines())
    video += [(n, t, size) for t, size in last["video"]]
k = 8
tail = [size for _, size in read["video"][-k:]]
sizes = [size for _, _, size in video]
at = [i for i in range(k - 1, len(sizes)) if sizes[i - k + 1:i + 1] == tail]
if len(tail) < k or not at:
    sys.exit("the last %d video packets published before the pause are not in the segments" % k)
# The picture comes round again every few seconds, and so do the sizes: the
# last place they stand is theirs (nothing but what came after the pause
# follows them).
p = at[-1]
later = {"video": len(video) - 1 - p, "audio": 0}
# The last one published before the pause, when the last segment holds it,
# places that segment's audio (when it does not, all the video of that
# segment came after the pause).
if video[p][0] == len(segments) - 1 and read["audio"]:
    shift = video[p][1] - read["video"][-1][0]
    # The reader has its timestamps to the millisecond: a packet is later
    # when it is by more than half an audio frame.
    later["audio"] = sum(1 for t, _ in last["audio"] if t > read["audio"][-1][0] + shift + 0.01)
print("%d video and %d audio packets" % (later["video"], later["audio"]))
sys.exit(0 if later["video"] + later["audio"] > 0 else 1)
EOF
}

# stop_held <file> <uid> <recorder> <body fifo> <pid…>: one POST /pipes/stop
# naming them, sent once something is written to the fifo (curl is started,
# and reads its body, before it connects); writes its status, whether each
# named child had ended at its answer (a "1" or "0" each), whether the
# recorder had closed then ("1" or "0") and the answer, one per line.
stop_held() {
  local file=$1 uid=$2 rec=$3 fifo=$4 out ended="" shut=0 p
  shift 4
  out=$(curl -s -w '\n%{http_code}' -X POST --max-time "${API_TIMEOUT:-120}" -H 'Content-Type: application/json' \
    --data-binary @"$fifo" "http://127.0.0.1:$FLASK_PORT/pipes/stop") || true
  for p in "$@"; do all_ended "$p" && ended+=1 || ended+=0; done
  ! closed "$uid" "$rec" || shut=1
  printf '%s\n%s\n%s\n%s\n' "${out##*$'\n'}" "$ended" "$shut" "${out%$'\n'*}" > "$file"
}
# send_held <fifo> <pid…>: lets the stop held on the fifo go, naming them.
send_held() {
  local fifo=$1
  shift
  printf '{"pids": [%s]}' "$(IFS=,; echo "$*")" > "$fifo"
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

# check_stop <uid> <label> <file> <pid…>: what stop_held wrote of the stop
# that named these children: 200, the ids it named as stopped and none as not
# found, each ended at its answer. SHUT holds whether the recorder had closed
# by then.
check_stop() {
  local uid=$1 label=$2 file=$3 status ended answer all
  shift 3
  { read -r status; read -r ended; read -r SHUT; read -r answer; } < "$file"
  all=$(printf '1%.0s' "$@")
  [ "$status" = 200 ] || flaw "$uid: stop $label of $* answered $status: $answer"
  jq -e --arg ids "$*" '(.stopped | sort) == ($ids | split(" ") | map(tonumber) | sort) and .notFound == []' \
    <<<"$answer" >/dev/null 2>&1 || flaw "$uid: stop $label of $* answered $answer"
  [ "$ended" = "$all" ] || flaw "$uid: stop $label of $* answered before they had all ended ($ended): $answer"
}

# ids_of <names> <relay> <recorder>: the ids of the children named.
ids_of() { sed -e "s/relay/$2/; s/recorder/$3/; s/,/ /g" <<<"$1"; }
# count_of <id> <ids>: how many times the list names the id.
count_of() { tr ' ' '\n' <<<"$2" | grep -cx -- "$1" || true; }

# paused <uid> <group> <port> <stop A> <stop B>: the children each stop
# names, "relay" and "recorder" joined by ","; "-" for no stop B.
paused() {
  local uid=$1 group=$2 port=$3 names_a=$4 names_b=$5 sender relay rec reader a b
  send_ts_udp "$group" "$port" 1
  sender=$SENDER_PID
  start_channel "$(recorded_relay "$uid" false | jq -c --arg uri "udp://$group:$port" '.in[0].uri = $uri')" 1 packetizing
  [ "$API_STATUS" = 200 ] && [ "$(jq -r .started <<<"$API_BODY")" = true ] || fail "$uid: start: $API_STATUS $API_BODY"
  relay=$(jq '.pidList[-1]' <<<"$API_BODY")
  rec=$(jq '.dvrPids[-1]' <<<"$API_BODY")
  local ids_a ids_b="" last_a
  ids_a=$(ids_of "$names_a" "$relay" "$rec")
  last_a=${ids_a##* }
  [ "$names_b" = - ] || ids_b=$(ids_of "$names_b" "$relay" "$rec")
  wait_for "$WAIT_LIMIT" recording "$uid" || fail "$uid: recorder $rec records nothing"
  # A reader of what the recorder reads, to tell what was published before
  # the pause (each line written as it is read).
  stdbuf -oL ffprobe "${PACKETS[@]}" "rtmp://127.0.0.1:1915/$uid/main" > "$SANDBOX/$uid.read" 2>/dev/null &
  reader=$!
  wait_for "$WAIT_LIMIT" eval '[ "$(grep -c "^video," "$SANDBOX/$uid.read")" -ge 50 ]' \
    || fail "$uid: the reader of the output read $(grep -c '^video,' "$SANDBOX/$uid.read") video packets"
  kill -STOP "$sender"
  wait_for "$WAIT_LIMIT" held "$sender" || fail "$uid: the sender $sender is not held"
  wait_for "$WAIT_LIMIT" drained "$rec" "$reader" \
    || fail "$uid: recorder $rec or reader $reader still receives (or has no connection): '$(connection_of "$rec")' '$(connection_of "$reader")'"
  cp "$SANDBOX/$uid.read" "$SANDBOX/$uid.before"
  kill_pids "$reader"

  mkfifo "$SANDBOX/$uid.a.body"
  stop_held "$SANDBOX/$uid.a" "$uid" "$rec" "$SANDBOX/$uid.a.body" $ids_a &
  a=$!
  if [ -n "$ids_b" ]; then
    mkfifo "$SANDBOX/$uid.b.body"
    stop_held "$SANDBOX/$uid.b" "$uid" "$rec" "$SANDBOX/$uid.b.body" $ids_b &
    b=$!
  fi
  # A is taken, in one step, once its last id is.
  send_held "$SANDBOX/$uid.a.body" $ids_a
  wait_for "$WAIT_LIMIT" taken "$last_a" "$(count_of "$last_a" "$ids_a")" || fail "$uid: stop A of $ids_a not taken"
  if [ -n "$ids_b" ]; then
    local before_b
    before_b=$(takes "$relay")
    send_held "$SANDBOX/$uid.b.body" $ids_b
    wait_for "$WAIT_LIMIT" taken "$relay" $((before_b + 1)) || fail "$uid: stop B of $ids_b not taken"
  fi
  kill -CONT "$sender"
  wait "$a"
  [ -z "$ids_b" ] || wait "$b"
  kill_pids "$sender"

  check_stop "$uid" "A ($names_a)" "$SANDBOX/$uid.a" $ids_a
  local b_text=""
  if [ -n "$ids_b" ]; then
    check_stop "$uid" "B ($names_b, taken after stop A)" "$SANDBOX/$uid.b" $ids_b
    # It waited for what stop A does after the input came back.
    [ "$SHUT" = 1 ] || flaw "$uid: stop B of $names_b $ids_b answered before recorder $rec had closed its segment (stop A of $names_a $ids_a)"
    b_text="; stop B of $names_b answered once the recorder had closed"
  fi
  check_segments "$uid" "$rec"
  local later
  if later=$(after_pause "$SANDBOX/$uid.before" $(segments "$uid" | sed "s#^#$(folder "$uid")/#") 2>&1); then
    SEGMENTS+="; they end with $later sent after the pause"
  else
    flaw "$uid: recorder $rec closed its segments with nothing sent after the pause: ${later:-no packets}"
  fi
  [ "$FLAWS" = 0 ] || { echo "$uid: stop A of $names_a$b_text; segments:$SEGMENTS" >&2; exit 1; }
  echo "ok: $uid: stop A of $names_a ($ids_a)$b_text; segments clean:$SEGMENTS"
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
