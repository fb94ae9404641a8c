#!/usr/bin/env bash
# Video-only channels from a multicast MPEG-TS input: every output published
# on the media server carries exactly one H.264 stream of the asked size and
# no audio (one selected by its stream id, one by its program and
# deinterlaced), each command is logged as it runs, and an output of kind
# "udp" is read back from the fixed multicast group.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

CH=vid1
CHU=vidudp1
install_srs $CH $CHU
write_settings
start_service
wait_service_http
wait_port 1915 || fail "media server not up"
send_ts_udp 239.1.1.1 5000 1

# video_streams <url>: "codec,type,width,height" of each stream, one a line.
video_streams() {
  probe -show_streams -of json "$1" | jq -r '.streams[] | [.codec_name, .codec_type, .width, .height] | map(tostring) | join(",")'
}

output() {  # output <name> <vprogram json> <decode json> <scale json> <vcodec> <bitrate>
  jq -nc --arg name "$1" --argjson vprogram "$2" --argjson decode "$3" --argjson scale "$4" --arg vcodec "$5" \
    --argjson rate "$6" \
    '{name: $name, vbitrate: $rate, dvr: false, vprogram: $vprogram, decode: $decode, scale: $scale,
      encode: {vencoder: "x264", vbitrate: $rate, vcodec: $vcodec, vmode: "veryfast", vquality: 23, vgop: 50}}'
}
hd=$(output hd '"1.256"' '{"vdecoder": "x264"}' '{"vscaler": "x264", "vaspect": "stretch", "vwidth": 480, "vheight": 270}' \
  avc1.4d401f 600000)
sd=$(output sd 1 '{"vdecoder": "x264", "vmode": "yadif"}' '{"vscaler": "x264", "vaspect": "fit-height", "vheight": 180}' \
  avc1.42e01e 300000)
settings=$(jq -nc --arg uid $CH --argjson hd "$hd" --argjson sd "$sd" '{uid: $uid, live: false, packetizer: "x",
  in: [{uri: "udp://239.1.1.1:5000"}], out: [{type: "hls"}], pipes: [$hd, $sd]}')
start_channel "$settings" 2 videoonly
[ "$API_STATUS" = 200 ] || fail "start answered $API_STATUS: $API_BODY"

wait_output "h264,video,480,270" video_streams "rtmp://127.0.0.1:1915/$CH/hd" || fail "hd publishes '$WAITED'"
wait_output "h264,video,320,180" video_streams "rtmp://127.0.0.1:1915/$CH/sd" || fail "sd publishes '$WAITED'"
pass "each output publishes one H.264 stream of its size and no audio"

pids=$(channel_field $CH '.pidList')
[ "$(jq length <<<"$pids")" = 2 ] || fail "pidList: $pids"
[ "$(channel_field $CH '.typeRun')" = '"videoonly"' ] || fail "typeRun"
logged "FFmpeg Run Video Only" || fail "no flow line"
check_registered $CH "$pids"
first=$(command_of "$(jq -r '.[0]' <<<"$pids")")
[[ "$first" == *" -filter_complex [i:0x100]scale=w=480:h=270[s0] -map [s0] -vcodec libx264 "* ]] || fail "hd command: $first"
second=$(command_of "$(jq -r '.[1]' <<<"$pids")")
[[ "$second" == *" -filter_complex [p:1]yadif=mode=1[s0];[s0]scale=w=-1:h=180[s1] -map [s1] "* ]] || fail "sd command: $second"
logged "Join Group: 239.1.1.1" || fail "no membership for the input"
pass "both children registered, logged as they run, the input's group held"

kill_pids $(jq -r '.[]' <<<"$pids")

# An output of kind "udp" goes to the fixed group as MPEG-TS.
u=$(output u '"1.256"' '{"vdecoder": "x264"}' '{"vscaler": "x264", "vaspect": "stretch", "vwidth": 384, "vheight": 216}' \
  avc1.4d401f 400000)
settings=$(jq -nc --arg uid $CHU --argjson u "$u" '{uid: $uid, live: false, packetizer: "x",
  in: [{uri: "udp://239.1.1.1:5000"}], out: [{type: "udp"}], pipes: [$u]}')
start_channel "$settings" 1 videoonly
[ "$API_STATUS" = 200 ] || fail "udp start answered $API_STATUS: $API_BODY"
group="udp://224.2.2.10:9000?localaddr=127.0.0.1"
wait_output "h264,video,384,216" video_streams "$group" || fail "the group carries '$WAITED'"
upid=$(channel_field $CHU '.pidList[0]')
[[ "$(command_of "$upid")" == *" -f mpegts udp://224.2.2.10:9000" ]] || fail "udp command: $(command_of "$upid")"
pass "the udp output is read back from the group"

kill_pids "$upid" "$SENDER_PID"
kill "$SERVICE_PID"
stop_srs
