#!/usr/bin/env bash
# Audio-only channels from a multicast MPEG-TS input: every output published
# on the media server carries exactly one audio stream of the asked codec and
# rate and no video (one selected by its stream id, one by its program), each
# command is logged as it runs, and an output of kind "udp" is read back from
# the fixed multicast group.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

CH=aud1
CHU=aududp1
install_srs $CH $CHU
write_settings
start_service
wait_service_http
wait_port 1915 || fail "media server not up"
send_ts_udp 239.1.1.1 5000 1

# audio_streams <url>: "codec,type,sample rate" of each stream, one a line.
audio_streams() {
  probe -show_streams -of json "$1" | jq -r '.streams[] | [.codec_name, .codec_type, .sample_rate] | map(tostring) | join(",")'
}
# near <value> <asked>: within 2 % of the asked rate.
near() { [[ "$1" =~ ^[0-9]+$ ]] && [ $((($1 - $2) * ($1 - $2) * 2500)) -le $(($2 * $2)) ]; }


output() {  # output <name> <vprogram json> <aprogram json> <acodec> <abitrate> <aquality>
  jq -nc --arg name "$1" --argjson vprogram "$2" --argjson aprogram "$3" --arg acodec "$4" --argjson rate "$5" \
    --arg quality "$6" \
    '{name: $name, vbitrate: 0, abitrate: $rate, dvr: false, vprogram: $vprogram, aprogram: $aprogram,
      encode: {abitrate: $rate, acodec: $acodec, aquality: $quality}}'
}
aac=$(output aac '"1.256"' '"1.257"' mp4a.40.2 96000 cbr)
mp3=$(output mp3 1 null mp4a.40.34 128000 vbr)
settings=$(jq -nc --arg uid $CH --argjson a "$aac" --argjson b "$mp3" '{uid: $uid, live: false, packetizer: "x",
  in: [{uri: "udp://239.1.1.1:5000"}], out: [{type: "hls"}], pipes: [$a, $b]}')
start_channel "$settings" 2 audioonly
[ "$API_STATUS" = 200 ] || fail "start answered $API_STATUS: $API_BODY"

for row in "aac aac 96000" "mp3 mp3 128000"; do
  set -- $row
  url="rtmp://127.0.0.1:1915/$CH/$1"
  wait_output "$2,audio,44100" audio_streams "$url" || fail "$1 publishes '$WAITED'"
  rate=$(probe -show_streams -of json "$url" | jq -r '.streams[0].bit_rate')
  near "$rate" "$3" || fail "$1 announces the bit rate '$rate', not $3"
done
pass "each output publishes one audio stream of its codec and rate and no video"

pids=$(channel_field $CH '.pidList')
[ "$(jq length <<<"$pids")" = 2 ] || fail "pidList: $pids"
[ "$(channel_field $CH '.typeRun')" = '"audioonly"' ] || fail "typeRun"
logged "FFmpeg Run Audio Only" || fail "no flow line"
for pid in $(jq -r '.[]' <<<"$pids"); do
  logged "UID: $CH, PID: $pid" || fail "no UID line for $pid"
done
first=$(command_of "$(jq -r '.[0]' <<<"$pids")")
[[ "$first" == *" -map a:i:0x101 -b:a 96000 -acodec aac -profile:a aac_low -f flv rtmp://127.0.0.1:1915/$CH/aac" ]] \
  || fail "aac command: $first"
second=$(command_of "$(jq -r '.[1]' <<<"$pids")")
[[ "$second" == *" -map 0:p:1:a:0 -b:a 128000 -acodec libmp3lame -f flv rtmp://127.0.0.1:1915/$CH/mp3" ]] \
  || fail "mp3 command: $second"
# A udp input logs its input node, as the child reads it.
node=${first#ffmpeg }
node=${node%% -map *}
logged "$node" || fail "the input node '$node' is not logged"
logged "Join Group: 239.1.1.1" || fail "no membership for the input"
pass "both children registered, the input's group held"

kill_pids $(jq -r '.[]' <<<"$pids")

# An output of kind "udp" goes to the fixed group as MPEG-TS.
u=$(output u '"1.256"' '"1.257"' mp4a.40.2 64000 cbr)
settings=$(jq -nc --arg uid $CHU --argjson u "$u" '{uid: $uid, live: false, packetizer: "x",
  in: [{uri: "udp://239.1.1.1:5000"}], out: [{type: "udp"}], pipes: [$u]}')
start_channel "$settings" 1 audioonly
[ "$API_STATUS" = 200 ] || fail "udp start answered $API_STATUS: $API_BODY"
group="udp://224.2.2.10:9000?localaddr=127.0.0.1"
wait_output "aac,audio,44100" audio_streams "$group" || fail "the group carries '$WAITED'"
upid=$(channel_field $CHU '.pidList[0]')
[[ "$(command_of "$upid")" == *" -f mpegts udp://224.2.2.10:9000" ]] || fail "udp command: $(command_of "$upid")"
pass "the udp output is read back from the group"

kill_pids "$upid" "$SENDER_PID"
kill "$SERVICE_PID"
stop_srs
