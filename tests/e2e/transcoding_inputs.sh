#!/usr/bin/env bash
# "transcoding" channels over HTTP from the other inputs: an SRT input (the
# child listens, a sender calls it) published on the media server, and a
# local file whose channel has the output kind "udp", read back as MPEG-TS
# from the fixed group inside the namespace.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

install_srs srt1 file1
write_settings
start_service
wait_service_http
wait_port 1915 || fail "media server not up"
clip=$SANDBOX/clip.ts
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=640x360:rate=25" -f lavfi -i "sine=f=440" \
  -t 60 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -f mpegts "$clip"

# output <name> <vaspect> <vwidth> <vheight> <vcodec>: audio and video on the CPU.
output() {
  jq -nc --arg name "$1" --arg aspect "$2" --argjson w "$3" --argjson h "$4" --arg vcodec "$5" \
    '{name: $name, vbitrate: 600000, abitrate: 96000, dvr: false,
      decode: {vdecoder: "x264"}, scale: {vscaler: "x264", vaspect: $aspect, vwidth: $w, vheight: $h},
      encode: {vencoder: "x264", vbitrate: 600000, abitrate: 96000, acodec: "mp4a.40.2", vcodec: $vcodec,
               aquality: "cbr", vquality: 23, vmode: "veryfast", vgop: 50}}'
}
# video_of <url>: width,height,profile,level of the first video stream.
video_of() {
  probe -select_streams v:0 -show_entries stream=width,height,profile,level -of json "$1" \
    | jq -r '.streams[0] | "\(.width),\(.height),\(.profile),\(.level)"'
}

# 1. SRT: the probe and then the child listen in turn, so the sender calls
# again whenever a listener went away.
( while :; do
    ffmpeg -nostdin -hide_banner -loglevel quiet -re -i "$clip" -c copy -f mpegts \
      "srt://127.0.0.1:9000?mode=caller&connect_timeout=1000&linger=0" < /dev/null || true
    sleep 0.2
  done ) &
SRT_SENDER=$!
settings=$(jq -nc --argjson o "$(output hd fit-width 960 0 avc1.4d4028)" '{uid: "srt1", live: false, packetizer: "x",
  in: [{uri: "srt://127.0.0.1:9000"}], out: [{type: "rtmp"}], pipes: [$o]}')
start_channel "$settings" 1 transcoding
[ "$API_STATUS" = 200 ] || fail "srt: start answered $API_STATUS: $API_BODY"
# Its command is read at once: on a busy machine the SRT link
# may break later, and the child end with it.
pid=$(channel_field srt1 '.pidList[0]')
command=$(command_of "$pid")
url=rtmp://127.0.0.1:1915/srt1/hd
wait_published "$url" "aac,h264" || fail "srt: not published as aac,h264: '$WAITED'"
[ "$(video_of "$url")" = "960,540,Main,40" ] || fail "srt: video '$(video_of "$url")'"
[ "$command" = "ffmpeg -re -dn -i srt://127.0.0.1:9000?mode=listener -filter_complex [0:a:0]acopy;[0:v:0]scale=w=960:h=-1[s0] -map [s0] -vcodec libx264 -profile:v main -level 4.0 -preset veryfast -g 50 -keyint_min 30 -async 1 -vsync -1 -b:v 600000 -b:a 96000 -acodec aac -profile:a aac_low -f flv $url" ] \
  || fail "srt: command $command"
bare_lines | grep -qxF "$command" || fail "srt: the command is not logged as it runs"
! bare_lines | grep -q "^Chamando thread Join Group" || fail "srt: a membership for an SRT input"
kill_pids "$pid" "$SRT_SENDER"
pass "an SRT input is transcoded and published"

# 2. A local file, output kind udp: MPEG-TS to 224.2.2.10:9000.
settings=$(jq -nc --arg uri "$clip" --argjson o "$(output sd stretch 480 270 avc1.42e01e)" '{uid: "file1", live: false,
  packetizer: "x", in: [{uri: $uri}], out: [{type: "udp"}], pipes: [$o]}')
start_channel "$settings" 1 transcoding
[ "$API_STATUS" = 200 ] || fail "file: start answered $API_STATUS: $API_BODY"
pid=$(channel_field file1 '.pidList[0]')
[ "$(command_of "$pid")" = "ffmpeg -re -dn -i $clip -filter_complex [0:v]scale=w=480:h=270[s0] -map [s0] -map a:0 -vcodec libx264 -profile:v baseline -level 3.0 -preset veryfast -g 50 -keyint_min 30 -async 1 -vsync -1 -b:v 600000 -b:a 96000 -acodec aac -profile:a aac_low -f mpegts udp://224.2.2.10:9000" ] \
  || fail "file: command $(command_of "$pid")"
group=udp://224.2.2.10:9000
# The streams themselves: an MPEG-TS report lists them once more per program.
group_codecs() { probe -show_entries stream=codec_name -of json "$group" | jq -r '[.streams[].codec_name] | sort | join(",")'; }
wait_output "aac,h264" group_codecs || fail "file: the group carries '$WAITED'"
wait_output "480,270,Constrained Baseline,30" video_of "$group" || fail "file: video '$WAITED'"
kill_pids "$pid"
pass "a local file is transcoded to the udp output group"

kill "$SERVICE_PID"
stop_srs
