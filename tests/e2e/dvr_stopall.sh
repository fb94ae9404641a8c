#!/usr/bin/env bash
# A stop of every child while the machine is busy leaves every DVR segment
# playable: a relayed channel, whose recorder reads what the channel's own
# child publishes, and a DVR-only channel, whose recorder reads a stream
# published by someone else, both record; POST /pipes/stopall comes while
# CPU hogs keep every core busy, and afterwards each segment of both, the
# one that was open at the stop included, holds its index and the packets
# that it names.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

RELAY=relay1 RECORD=record1
install_srs $RELAY $RECORD
# Long segments, so that the one open at the stop is some seconds long (its
# index is written, and moved to the front, only when it is closed).
write_settings DVRsegment=60
start_service
wait_service_http
wait_port 1915 || fail "media server not up"

send_ts_udp 239.1.1.1 5000 1
sender=$SENDER_PID
publish_rtmp rtmp://127.0.0.1:1925/$RECORD/main
publisher=$PUBLISHER_PID
wait_published rtmp://127.0.0.1:1925/$RECORD/main "aac,h264" || fail "the DVR-only input is not published: '$WAITED'"

# Not live: the DVR watchdog would start new recorders after the stop, whose
# open segments have no index yet.
relay=$(recorded_relay $RELAY false)
start_channel "$relay" 1 packetizing
[ "$API_STATUS" = 200 ] && [ "$(jq -r .started <<<"$API_BODY")" = true ] || fail "relay start: $API_STATUS $API_BODY"
record=$(recorded_rtmp $RECORD false lor)
start_channel "$record" 1 onlyDVR
[ "$API_STATUS" = 200 ] && [ "$(jq -r .started <<<"$API_BODY")" = true ] || fail "onlyDVR start: $API_STATUS $API_BODY"

children=$(for uid in $RELAY $RECORD; do channel_field $uid '.pidList[], .dvrPids[]'; done | sort -u | tr '\n' ' ')
[ "$(wc -w <<<"$children")" = 3 ] || fail "children: '$children' (the relay's and two recorders)"

# Each recorder has an open segment with a few seconds in it: some hundred
# kilobytes of stream copied into a file that has no index yet.
segments_of() { find "$SERVICE_DIR/DVR/$1/main" -name '*.mp4' "${@:2}" 2>/dev/null; }
recording() { [ -n "$(segments_of "$1" -size +300k)" ]; }
for uid in $RELAY $RECORD; do
  wait_for "$WAIT_LIMIT" recording $uid \
    || fail "$uid: no open segment: $(ls -l "$SERVICE_DIR/DVR/$uid/main" 2>&1)"
done
pass "both channels record into an open segment"

# Twice as many CPU hogs as cores, for 30 s at most, and the stop amid them.
hogs=()
for _ in $(seq $(($(nproc) * 2))); do
  timeout 30 bash -c 'while :; do :; done' &
  hogs+=($!)
done
started=$SECONDS
api POST /pipes/stopall
[ "$API_STATUS" = 200 ] || fail "stopall: $API_STATUS $API_BODY"
answered=$((SECONDS - started))
ended() { [ ! -d "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }
all_ended() {
  local p
  for p in $children; do ended "$p" || return 1; done
}
wait_for "$WAIT_LIMIT" all_ended || fail "children still run after the stop: $(ps -o pid=,args= -p "${children// /,}")"
kill_pids "${hogs[@]}"
for hog in "${hogs[@]}"; do wait "$hog" 2>/dev/null || true; done
pass "every child ended after the stop (answered in ${answered} s under load)"

# Each segment of both channels: its index is found and lists both streams,
# and every packet that it names is there to read (the file is read whole,
# not decoded: a loaded machine decodes a minute of video slowly). A segment
# begun just before the stop may hold a video frame and no audio yet.
packets() {
  timeout "$WAIT_LIMIT" ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 "$1" \
    | sort | paste -sd ' ' -
}
bad=()
for uid in $RELAY $RECORD; do
  for seg in $(segments_of $uid); do
    read -r audio video < <(packets "$seg" 2> "$SANDBOX/probe.err") || true
    if ! [[ "$audio" =~ ^aac,[0-9]+$ && "$video" =~ ^h264,[1-9][0-9]*$ ]] || [ -s "$SANDBOX/probe.err" ]; then
      bad+=("$uid/$(basename "$seg") ($(stat -c %s "$seg") bytes): '${audio:-} ${video:-}' $(head -c 300 "$SANDBOX/probe.err")")
    fi
  done
done
[ ${#bad[@]} = 0 ] || fail "unplayable after the stop: ${bad[*]}"
pass "every segment of both recorders is playable: $(for uid in $RELAY $RECORD; do segments_of $uid; done | wc -l) segments"

kill_pids "$sender" "$publisher"
kill "$SERVICE_PID"
stop_srs
