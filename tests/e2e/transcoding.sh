#!/usr/bin/env bash
# A "transcoding" channel over HTTP from a multicast MPEG-TS input (known
# service id and pids) to two outputs of different sizes, bit rates and
# profiles: both are published with what their settings ask, the children
# are registered and logged as they run, the master playlist lists both, the
# recorded output leaves playable segments, and each child's membership
# thread joins the input's group and leaves it when the child ends.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

CH=tc1
install_srs $CH
write_settings
start_service
wait_service_http
wait_port 1915 || fail "media server not up"
send_ts_udp 239.1.1.1 5000 1

# output <name> <vbitrate> <abitrate> <dvr> <vaspect> <vwidth> <vheight> <vcodec> <preset>
# (x264 signals the lowest profile that its preset's tools need: ultrafast
# gives Constrained Baseline whatever profile is asked)
output() {
  jq -nc --arg name "$1" --argjson vb "$2" --argjson ab "$3" --argjson dvr "$4" --arg aspect "$5" \
    --argjson w "$6" --argjson h "$7" --arg vcodec "$8" --arg preset "$9" \
    '{name: $name, vbitrate: $vb, abitrate: $ab, dvr: $dvr, vprogram: "1.256", aprogram: "1.257",
      decode: {vdecoder: "x264"}, scale: {vscaler: "x264", vaspect: $aspect, vwidth: $w, vheight: $h},
      encode: {vencoder: "x264", vbitrate: $vb, abitrate: $ab, acodec: "mp4a.40.2", vcodec: $vcodec,
               aquality: "cbr", vquality: 23, vmode: $preset, vgop: 50}}'
}
hd=$(output hd 1500000 128000 true stretch 1280 720 avc1.640028 veryfast)
sd=$(output sd 400000 64000 false fit-height 0 360 avc1.4d401f superfast)
settings=$(jq -nc --arg uid $CH --argjson hd "$hd" --argjson sd "$sd" '{uid: $uid, live: false, packetizer: "x",
  in: [{uri: "udp://239.1.1.1:5000"}], out: [{type: "hls"}], pipes: [$hd, $sd]}')
start_channel "$settings" 2 transcoding
[ "$API_STATUS" = 200 ] || fail "start answered $API_STATUS: $API_BODY"

# video_of <url>: width,height,profile,level of the first video stream.
video_of() {
  probe -select_streams v:0 -show_entries stream=width,height,profile,level -of json "$1" \
    | jq -r '.streams[0] | "\(.width),\(.height),\(.profile),\(.level)"'
}
for expect in "hd 1280,720,High,40" "sd 640,360,Main,31"; do
  name=${expect%% *}; url=rtmp://127.0.0.1:1915/$CH/$name
  wait_published "$url" "aac,h264" || fail "$name is not published as aac,h264: '$WAITED'"
  got=$(video_of "$url")
  [ "$got" = "${expect#* }" ] || fail "$name video is '$got', not '${expect#* }'"
done
pass "both outputs are published with the asked size, codec, profile and level"

pids=$(channel_field $CH '.pidList')
[ "$(jq length <<<"$pids")" = 2 ] || fail "pidList: $pids"
[ "$(channel_field $CH '.typeRun')" = '"packetizing"' ] || fail "typeRun"
[ "$(jq length <<<"$(channel_field $CH '.dvrPids')")" = 1 ] || fail "dvrPids"
hd_pid=$(jq -r '.[0]' <<<"$pids")
check_registered $CH "$pids"
input="udp://239.1.1.1:5000?localaddr=127.0.0.1&overrun_nonfatal=1&fifo_size="
[[ "$(command_of "$hd_pid")" == "ffmpeg -re -dn -i $input"*" -filter_complex [i:0x101]acopy;[i:0x100]scale=w=1280:h=720[s0] -map [s0] -vcodec libx264 -profile:v high -level 4.0 -preset veryfast -g 50 -keyint_min 30 -async 1 -vsync -1 -b:v 1500000 -b:a 128000 -acodec aac -profile:a aac_low -f flv rtmp://127.0.0.1:1915/$CH/hd" ]] \
  || fail "the hd command line: $(command_of "$hd_pid")"
bare_lines | grep -qxF "Pids: $(jq -r 'map(tostring) | join(", ") | "[" + . + "]"' <<<"$pids")" || fail "Pids line"
pass "both children registered, each logged as it runs"

playlist=$SANDBOX/srs/objs/nginx/html/$CH/a/playlist.m3u8
[ "$(cat "$playlist")" = "$(printf '%s\n' '#EXTM3U' '#EXT-X-VERSION:3' '#EXT-X-STREAM-INF:BANDWIDTH=1500000' \
  '../hd/chunks.m3u8' '#EXT-X-STREAM-INF:BANDWIDTH=400000' '../sd/chunks.m3u8')" ] || fail "master playlist: $(cat "$playlist")"
pass "master playlist"

dvr=$SERVICE_DIR/DVR/$CH/hd
wait_for "$WAIT_LIMIT" bash -c "[ \$(ls '$dvr'/*.mp4 2>/dev/null | wc -l) -ge 2 ]" || fail "no closed DVR segment in $dvr"
first=$(ls "$dvr"/*.mp4 | head -1)
[ "$(stream_codecs "$first")" = "aac,h264" ] || fail "segment $first holds '$(stream_codecs "$first")'"
[ "$(video_of "$first")" = "1280,720,High,40" ] || fail "segment $first video '$(video_of "$first")'"
ffmpeg -v error -i "$first" -f null - || fail "segment $first does not decode"
[ ! -e "$SERVICE_DIR/DVR/$CH/sd" ] || fail "sd was recorded"
pass "the recorded output leaves playable segments"

[ "$(bare_lines | grep -cxF "Chamando thread Join Group: 239.1.1.1")" = 2 ] || fail "not one membership per child"
wait_for "$WAIT_LIMIT" bash -c "[ \$(awk 'NR % 2 == 1' '$(service_log)' | grep -cxF 'Join Group: 239.1.1.1') -ge 2 ]" \
  || fail "no membership held"
! bare_lines | grep -qxF "Leave Group: 239.1.1.1" || fail "left the group while the children run"
kill_pids "$hd_pid"
wait_logged "Leave Group: 239.1.1.1" \
  || fail "the membership was not left when its child ended"
[ "$(bare_lines | grep -cxF "Leave Group: 239.1.1.1")" = 1 ] || fail "the other child's membership was left too"
pass "each child's membership is held while it runs and left when it ends"

kill_pids $(jq -r '.[]' <<<"$pids") $(jq -r '.[]' <<<"$(channel_field $CH '.dvrPids')") "$SENDER_PID"
kill "$SERVICE_PID"
stop_srs
