# Helpers of the channel-start tests and the demo, on top of lib.sh (source
# lib.sh first).

# start_channel <settings json> <numberOfPipes> <typeRun>: POST /channels/start.
start_channel() {
  api POST /channels/start "{\"settings\": $1, \"numberOfPipes\": $2, \"typeRun\": \"$3\"}"
}

# serve_test_stream: the media-server stand-in, the service with segments of
# 4 s, and the UDP test stream of 239.1.1.1:5000 (SENDER_PID), which the
# channels of recorded_relay read.
serve_test_stream() {
  install_srs
  write_settings DVRsegment=4
  start_service
  wait_service_http
  wait_port 1915 || fail "media server not up"
  send_ts_udp 239.1.1.1 5000 1
}
# recorded_relay <uid> <live>: the settings of a channel that relays the UDP
# test stream of 239.1.1.1:5000 to one recorded output of 360 lines.
recorded_relay() {
  jq -nc --arg uid "$1" --argjson live "$2" '{uid: $uid, live: $live, packetizer: "x",
    in: [{uri: "udp://239.1.1.1:5000"}], out: [{type: "rtmp"}],
    pipes: [{name: "main", vbitrate: 1000000, dvr: true, scale: {vheight: 360}, vprogram: "1.256", aprogram: "1.257"}]}'
}
# recorded_rtmp <uid> <live> <packetizer>: the settings of a channel whose one
# recorded output reads what is published to the stand-in's second port,
# rtmp://127.0.0.1:1925/<uid>/main.
recorded_rtmp() {
  jq -nc --arg uid "$1" --argjson live "$2" --arg packetizer "$3" --arg uri "rtmp://127.0.0.1:1925/$1/main" \
    '{uid: $uid, live: $live, packetizer: $packetizer, in: [{uri: $uri}], out: [{type: "rtmp"}],
      pipes: [{name: "main", vbitrate: 1000000, dvr: true}]}'
}

# channel_field <uid> <jq filter>: one field of GET /channels/<uid>.
channel_field() {
  api GET "/channels/$1"
  [ "$API_STATUS" = 200 ] || fail "GET /channels/$1 answered $API_STATUS: $API_BODY"
  jq -c "$2" <<<"$API_BODY"
}

# stream_codecs <url>: the codec names of a published output or a file,
# sorted, on one line ("aac,h264"): a live stream lists its streams in the
# order their first packets come. Empty when nothing is probed within
# PROBE_LIMIT.
stream_codecs() {
  probe -show_entries stream=codec_name -of csv=p=0 "$1" | sort | paste -sd, -
}
# wait_published <url> <sorted codecs>: until the output probes with these
# codecs; WAITED holds the last ones probed.
wait_published() { wait_output "$2" stream_codecs "$1"; }

# command_of <pid>: the argument list of a running process, joined by blanks.
command_of() { tr '\0' ' ' < "/proc/$1/cmdline" | sed 's/ $//'; }

# kill_pids <pid…>: ends the processes this script started, by their ids.
kill_pids() {
  local p
  for p in "$@"; do kill -9 "$p" 2>/dev/null || true; done
}

# after_line <text>: the bare log lines after the last one equal to text.
after_line() {
  bare_lines | awk -v t="$1" '$0 == t { n = NR; delete seen; c = 0; next } n { seen[++c] = $0 } END { for (i = 1; i <= c; i++) print seen[i] }'
}

# logged <line>: the service logged exactly this message (the log's layout
# copies carry a prefix, and other threads' lines may stand between them).
logged() { grep -qxF -- "$1" "$(service_log)"; }
# wait_logged <line>: until the service has logged it.
wait_logged() { wait_for "$WAIT_LIMIT" logged "$1"; }

# check_registered <uid> <pids json>: every child of the list runs with the
# command line that was logged before its start, and has its "UID: " line.
check_registered() {
  local pid cmd
  for pid in $(jq -r '.[]' <<<"$2"); do
    cmd=$(command_of "$pid")
    logged "$cmd" || fail "the command of $pid is not logged as it runs: $cmd"
    logged "UID: $1, PID: $pid" || fail "no UID line for $pid"
  done
}

# Recorders -------------------------------------------------------------------

# folder <uid> [name]: the DVR folder of the channel's output (main by
# default).
folder() { echo "$SERVICE_DIR/DVR/$1/${2:-main}"; }
# segments <uid> [name]: its segment names, oldest first (names are start
# times).
segments() { ls "$(folder "$1" "${2:-main}")" 2>/dev/null | grep '\.mp4$' || true; }
newest() { segments "$1" "${2:-main}" | tail -1; }
# segments_after <uid> <segment> [name]: the segments named after the given one.
segments_after() { segments "$1" "${3:-main}" | awk -v t="$2" '$0 > t'; }

# now: the time, in seconds; since <time>: the seconds from it to now;
# below <a> <b>: a < b.
now() { echo "$EPOCHREALTIME"; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
below() { awk -v t="$1" -v b="$2" 'BEGIN { exit !(t < b) }'; }

# live_recorders <uid> [name]: the ids of the running recorders of the
# channel's output (main by default; a zombie has ended), sorted, on one line.
live_recorders() {
  local p target="DVR/$1/${2:-main}/%Y%m%d-%H%M%S.mp4"
  for p in /proc/[0-9]*; do
    [ "$(tr '\0' '\n' 2>/dev/null < "$p/cmdline" | tail -1)" = "$target" ] || continue
    grep -q '^State:[[:space:]]*Z' "$p/status" 2>/dev/null || basename "$p"
  done | sort -n | paste -sd ' ' -
}
# held <pid>: the process is stopped (SIGSTOP): a recorder held so cannot
# act on a signal nor close its segment until it is let go (SIGCONT).
held() { grep -q '^State:[[:space:]]*T' "/proc/$1/status"; }
# has_socket <pid>: the process holds a socket open (a recorder has connected
# to the media server, and set up its handling of SIGINT).
has_socket() { [ -n "$(find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | head -1)" ]; }
# connected <pid>: the process holds a TCP connection to the media server
# (a publisher the server took or is refusing; a recorder).
connected() { ss -Htnp state established '( dport = :1915 )' | grep -q "pid=$1,"; }
# all_ended <pid…>: each process has ended (gone, or a zombie).
all_ended() {
  local p
  for p in "$@"; do [ ! -d "/proc/$p" ] || grep -q '^State:[[:space:]]*Z' "/proc/$p/status" || return 1; done
}
# decode_errors <file>: what a decode of the whole file prints at level
# error (" (ffmpeg failed)" when it fails): nothing for a clean file.
decode_errors() {
  local errors
  errors=$(timeout "$WAIT_LIMIT" ffmpeg -nostdin -v error -i "$1" -f null - 2>&1 | head -c 300) || errors+=" (ffmpeg failed)"
  printf '%s' "$errors"
}

# Cases that go on measuring after a fault -------------------------------------

# FLAWS counts what a case found wrong and went on checking after: the
# figures of a failing case are worth seeing in full. flawless: the test
# ends failed once a flaw was found.
FLAWS=0
flaw() { echo "FAIL: $*" >&2; FLAWS=$((FLAWS + 1)); }
flawless() { [ "$FLAWS" = 0 ] || exit 1; }

# Restarts of recorded relays --------------------------------------------------

# relay_of <uid> <input uri> <output name…>: the settings of a relay (not
# live) whose outputs are all recorded.
relay_of() {
  local uid=$1 uri=$2
  shift 2
  jq -nc --arg uid "$uid" --arg uri "$uri" '{uid: $uid, live: false, packetizer: "x", in: [{uri: $uri}],
    out: [{type: "rtmp"}], pipes: [$ARGS.positional[] | {name: ., vbitrate: 1000000, dvr: true,
      scale: {vheight: 360}, vprogram: "1.256", aprogram: "1.257"}]}' --args "$@"
}
# start_ok <settings> [typeRun]: a start (packetizing by default) that
# answers 200 with a child added; API_BODY holds the answer.
start_ok() {
  start_channel "$1" "$(jq '.pipes | length' <<<"$1")" "${2:-packetizing}"
  [ "$API_STATUS" = 200 ] && [ "$(jq -r .started <<<"$API_BODY")" = true ] \
    || fail "$(jq -r .uid <<<"$1"): start: $API_STATUS $API_BODY"
}
# stop_pids <pid…>: one POST /pipes/stop naming them; they have all ended
# once it answers.
stop_pids() {
  api POST /pipes/stop "{\"pids\": [$(IFS=,; echo "$*")]}"
  [ "$API_STATUS" = 200 ] || fail "stop of $*: $API_STATUS $API_BODY"
  all_ended "$@" || fail "the stop of $* answered before they had all ended"
}
# check_clean <uid> <output> <codecs> <segment…>: each decodes without an
# error and holds these streams.
check_clean() {
  local uid=$1 name=$2 want=$3 seg file errors codecs
  shift 3
  for seg in "$@"; do
    file="$(folder "$uid" "$name")/$seg"
    errors=$(decode_errors "$file")
    [ -z "$errors" ] || fail "$uid/$name/$seg ($(stat -c %s "$file") bytes) does not decode clean: $errors"
    codecs=$(stream_codecs "$file")
    [ "$codecs" = "$want" ] || fail "$uid/$name/$seg holds the streams '$codecs', not $want"
  done
}
# recording <uid> <output>: the recorder has begun a segment (it writes the
# segment's head at its first packet).
recording() { [ -n "$(newest "$1" "${2:-main}")" ]; }
in_dvrpids() { channel_field "$1" '.dvrPids[]' | grep -qx "$2"; }
# started_at <pid>: when the process started, in seconds since the boot, to
# a clock tick: the kernel's own note of it; uptime_now: that clock now.
started_at() { awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", $20 / tick }' "/proc/$1/stat"; }
uptime_now() { awk '{ print $1 }' /proc/uptime; }
# new_session_recorders <uid> <restart's answer> <earlier recorder…>: once the earlier
# recorders (one per output of OUTPUTS, in order) have ended, each output
# has one recorder, another, named in the entry and in the answer;
# NEW_RECORDERS holds them in the order of OUTPUTS.
new_session_recorders() {
  local uid=$1 answer=$2 i name rec
  shift 2
  local earlier=("$@")
  NEW_RECORDERS=()
  wait_for "$WAIT_LIMIT" all_ended "${earlier[@]}" \
    || fail "$uid: the earlier recorders ${earlier[*]} still run: $(for n in "${OUTPUTS[@]}"; do echo -n "$n '$(live_recorders $uid $n)' "; done)"
  for i in "${!OUTPUTS[@]}"; do
    name=${OUTPUTS[$i]}
    rec=$(live_recorders $uid $name)
    [ "$(wc -w <<<"$rec")" = 1 ] && [ "$rec" != "${earlier[$i]}" ] \
      || fail "$uid/$name: the recorders '$rec' after the restart (the earlier one was ${earlier[$i]})"
    in_dvrpids $uid "$rec" || fail "$uid/$name: dvrPids $(channel_field $uid .dvrPids) lack $rec"
    jq -e --argjson r "$rec" '.dvrPids | index($r)' <<<"$answer" >/dev/null \
      || flaw "$uid/$name: the restart's answer names no $rec: $answer"
    NEW_RECORDERS+=("$rec")
  done
}
# first_recorders <uid>: each output of OUTPUTS records, with one recorder;
# EARLIER holds them in the order of OUTPUTS.
first_recorders() {
  local name rec
  EARLIER=()
  for name in "${OUTPUTS[@]}"; do
    wait_for "$WAIT_LIMIT" recording $1 $name || fail "$1/$name records nothing"
    rec=$(live_recorders $1 $name)
    [ "$(wc -w <<<"$rec")" = 1 ] || fail "$1/$name has the recorders '$rec' after the first start"
    EARLIER+=("$rec")
  done
}
# stop_relays <uid> <relays json>: the relays stopped by id; each output's
# recorder of EARLIER runs on, idle.
stop_relays() {
  local i
  stop_pids $(jq -r '.[]' <<<"$2")
  for i in "${!OUTPUTS[@]}"; do
    [ "$(live_recorders $1 "${OUTPUTS[$i]}")" = "${EARLIER[$i]}" ] \
      || fail "$1/${OUTPUTS[$i]}: the recorders '$(live_recorders $1 "${OUTPUTS[$i]}")' once the relays ended"
  done
}

# When files were made ---------------------------------------------------------

# born <file…>: when each file was made, in seconds, as the file system keeps
# it (its birth time: later writes do not move it); 0 where it keeps none.
born() { stat -c %.3W -- "$@" 2>/dev/null; }
# require_birth_times: skips a test that measures by birth times where the
# file system of the sandbox keeps none.
require_birth_times() {
  local t
  t=$(born "$SANDBOX")
  awk -v t="${t:-0}" 'BEGIN { exit !(t > 0) }' || skip "the file system of $SANDBOX keeps no birth times of files"
}
# first_born <time> <file…>: the earliest birth among the files made after
# that time; nothing when none was.
first_born() {
  local after=$1
  shift
  [ $# -gt 0 ] || return 0
  born "$@" | awk -v a="$after" '$1 > a && (m == "" || $1 < m) { m = $1 } END { if (m != "") print m }'
}
# published_since <uid> <name> <time>: when the media server received the
# output's first frame after that time: the birth of the first HLS fragment
# it began after it (it begins one at a stream's first frame, and names each
# anew); nothing before.
published_since() { first_born "$3" "$SANDBOX/srs/objs/nginx/html/$1/$2"/*.ts; }
# recorded_since <uid> <name> <time>: when the first segment begun after
# that time was made (a recorder makes it once it has read its input's
# streams); nothing before.
recorded_since() { first_born "$3" "$(folder "$1" "$2")"/*.mp4; }

# segment_began <uid> <name> <segment>: when the segment began: its birth
# where the file system keeps one, else the start that its name gives (to
# the second), half a second on.
segment_began() {
  local file n t
  file="$(folder "$1" "$2")/$3"
  t=$(born "$file")
  if awk -v t="${t:-0}" 'BEGIN { exit !(t > 0) }'; then echo "$t"; return; fi
  n=${3%.mp4}
  t=$(date -d "${n:0:4}-${n:4:2}-${n:6:2} ${n:9:2}:${n:11:2}:${n:13:2}" +%s) || return 1
  echo "$t.5"
}
# half_through <segment seconds> <uid> <name…>: the newest segment of each
# output is between a third and two thirds through: a stop now closes it
# with seconds of both streams in it, neither at its first frames (a stop
# just after a cut leaves a segment of a key frame and no audio) nor so near
# its end that the next cut comes first. Wait for it with wait_for: each
# segment's turn comes once per segment.
half_through() {
  local length=$1 uid=$2 name seg began
  shift 2
  for name in "$@"; do
    seg=$(newest "$uid" "$name")
    [ -n "$seg" ] && began=$(segment_began "$uid" "$name" "$seg") || return 1
    awk -v b="$began" -v n="$(now)" -v l="$length" 'BEGIN { a = n - b; exit !(a >= l / 3 && a <= 2 * l / 3) }' || return 1
  done
}
# half_through_later <segment seconds> <uid> <name>: half_through, in the
# output's second segment or a later one: what a publisher sends in a burst
# as it begins (the packets its input's analysis held) fills the first
# segment sooner than its length.
half_through_later() { [ "$(segments "$2" "$3" | wc -l)" -ge 2 ] && half_through "$@"; }
