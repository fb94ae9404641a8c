# Helpers of the channel-start tests and the demo, on top of lib.sh (source
# lib.sh first).

# start_channel <settings json> <numberOfPipes> <typeRun>: POST /channels/start.
start_channel() {
  api POST /channels/start "{\"settings\": $1, \"numberOfPipes\": $2, \"typeRun\": \"$3\"}"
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
