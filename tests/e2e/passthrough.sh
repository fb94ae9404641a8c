#!/usr/bin/env bash
# Pass-through of a multicast MPEG-TS input to two outputs: both are
# published on the media server with the input's codecs, each command is
# logged as it runs, the channel's entry and master playlist list both
# outputs, and the recorded output leaves playable segments.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

CH=pass1
install_srs $CH
write_settings
start_service
wait_service_http
wait_port 1915 || fail "media server not up"
send_ts_udp 239.1.1.1 5000 1

settings=$(jq -nc --arg uid $CH '{uid: $uid, live: false, packetizer: "x",
  in: [{uri: "udp://239.1.1.1:5000"}], out: [{type: "hls"}],
  pipes: [
    {name: "hd", vbitrate: 2000000, dvr: true, scale: {vheight: 720}, vprogram: "1.256", aprogram: "1.257"},
    {name: "sd", vbitrate: 800000, dvr: false, scale: {vheight: 360}, vprogram: "1.256", aprogram: "1.257"}]}')
start_channel "$settings" 2 packetizing
[ "$API_STATUS" = 200 ] || fail "start answered $API_STATUS: $API_BODY"

for name in hd sd; do
  wait_published "rtmp://127.0.0.1:1915/$CH/$name" "aac,h264" || fail "$name is not published as aac,h264: '$WAITED'"
done
pass "both outputs publish the input's codecs"

pids=$(channel_field $CH '.pidList')
[ "$(jq length <<<"$pids")" = 2 ] || fail "pidList: $pids"
[ "$(channel_field $CH '.typeRun')" = '"packetizing"' ] || fail "typeRun"
[ "$(jq length <<<"$(channel_field $CH '.dvrPids')")" = 1 ] || fail "dvrPids"
check_registered $CH "$pids"
bare_lines | grep -qxF "ffmpeg -i udp://239.1.1.1:5000?localaddr=127.0.0.1 -map i:0x100 -map i:0x101 -f flv -acodec copy -vcodec copy rtmp://127.0.0.1:1915/$CH/hd" \
  || fail "the hd command line"
bare_lines | grep -qxF "Pids: $(jq -r 'map(tostring) | join(", ") | "[" + . + "]"' <<<"$pids")" || fail "Pids line"
pass "both children registered, each logged as it runs"

playlist=$SANDBOX/srs/objs/nginx/html/$CH/a/playlist.m3u8
grep -qxF "../hd/chunks.m3u8" "$playlist" && grep -qxF "../sd/chunks.m3u8" "$playlist" || fail "master playlist: $(cat "$playlist")"
[ "$(channel_field $CH '.settings.pipes[1].out.bitrate')" = 100000 ] || fail "status record"
pass "master playlist and status records"

dvr=$SERVICE_DIR/DVR/$CH/hd
wait_for "$WAIT_LIMIT" bash -c "[ \$(ls '$dvr'/*.mp4 2>/dev/null | wc -l) -ge 2 ]" || fail "no closed DVR segment in $dvr"
first=$(ls "$dvr"/*.mp4 | head -1)
[[ $(basename "$first") =~ ^[0-9]{8}-[0-9]{6}\.mp4$ ]] || fail "segment name $first"
codecs=$(stream_codecs "$first")
[ "$codecs" = "aac,h264" ] || fail "segment $first holds '$codecs'"
ffmpeg -v error -i "$first" -f null - || fail "segment $first does not decode"
[ ! -e "$SERVICE_DIR/DVR/$CH/sd" ] || fail "sd was recorded"
pass "the recorded output leaves playable segments"

kill_pids $(jq -r '.[]' <<<"$pids") $(jq -r '.[]' <<<"$(channel_field $CH '.dvrPids')") "$SENDER_PID"
kill "$SERVICE_PID"
stop_srs
