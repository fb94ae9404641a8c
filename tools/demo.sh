#!/usr/bin/env bash
# The demo: the real service with the media-server stand-in, in namespaces of
# its own so nothing on the machine is touched. It starts a "looping" channel
# with two outputs through the control module, waits until both are
# published, shows what the service made of it (the master playlist as a file
# and as a player fetches it, the channel's entry and where its status numbers
# come from, the published outputs and their HLS variants), and stops what it
# started.
set -euo pipefail
source "$(dirname "$0")/../tests/harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

CH=demo
install_srs
write_settings
start_service
wait_service_http
wait_port 1915 || fail "the media server did not start"
echo "==== service up: control module on 127.0.0.1:$FLASK_PORT, media server on 127.0.0.1:1915 ===="

clip=$SANDBOX/clip.mp4
make_clip "$clip" 4
settings=$(jq -nc --arg uid $CH --arg uri "$clip" '{uid: $uid, live: true, packetizer: "demo",
  in: [{uri: $uri}], out: [{type: "rtmp"}],
  pipes: [{name: "hd", vbitrate: 2000000, dvr: false, encode: {acodec: "mp4a.40.2", vcodec: "passthru"}},
          {name: "sd", vbitrate: 800000, dvr: false, encode: {acodec: "mp4a.40.2", vcodec: "passthru"}}]}')
echo "==== POST /channels/start (typeRun looping, 2 outputs) ===="
start_channel "$settings" 2 looping
echo "$API_STATUS $API_BODY"
[ "$API_STATUS" = 200 ] || fail "the channel did not start"

for name in hd sd; do
  wait_published "rtmp://127.0.0.1:1915/$CH/$name" "aac,h264" || fail "$name is not published"
done

master=http://127.0.0.1:$HTTP_PORT/$CH/a/playlist.m3u8
echo
echo "==== master playlist, written by the service: $SANDBOX/srs/objs/nginx/html/$CH/a/playlist.m3u8 ===="
cat "$SANDBOX/srs/objs/nginx/html/$CH/a/playlist.m3u8"
echo
echo "==== the same, as a player fetches it from the media server: GET $master ===="
curl -sf "$master" || fail "the media server does not serve $master"
echo
echo "==== GET /channels/$CH: process ids, streams, run type, status records ===="
api GET /channels/$CH
jq '{pidList, listStreams, typeRun, dvrPids, status: [.settings.pipes[] | {name, out}]}' <<<"$API_BODY"
# The channel start writes each status record with fixed defaults (bitrate
# 100000, vbitrate 50000, abitrate 50000, no frame rate or size); the bitrate
# monitor overwrites them with measured values while the channel's "live" is
# true, and it alone writes the record's "name".
jq -r '.settings.pipes[] | "status of \(.name): " + (if .out.name == null
    then "the defaults that the channel start wrote (the bitrate monitor has not measured this output)"
    else "measured by the bitrate monitor" end)' <<<"$API_BODY"
echo
echo "==== published outputs ===="
for name in hd sd; do
  url=rtmp://127.0.0.1:1915/$CH/$name
  summary=$(probe -show_entries stream=codec_type,codec_name,width,height,sample_rate,channels \
    -of json "$url" | jq -r '[.streams | sort_by(.codec_type) | reverse | .[]
      | if .codec_type == "video" then "video \(.codec_name) \(.width)x\(.height)"
        else "audio \(.codec_name) \(.sample_rate) Hz \(.channels) ch" end] | join(", ")')
  echo "$url: $summary"
done
echo
# A player takes the variants from the master playlist, each address relative
# to the master's own.
for variant in $(grep -v '^#' "$SANDBOX/srs/objs/nginx/html/$CH/a/playlist.m3u8"); do
  url=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.urljoin(sys.argv[1], sys.argv[2]))' "$master" "$variant")
  wait_for "$WAIT_LIMIT" bash -c "curl -sf '$url' | grep -q '\.ts$'" || fail "no HLS variant playlist at $url"
  echo "==== variant $variant of the master playlist: GET $url ===="
  curl -sf "$url"
done
echo
echo "==== stopping ===="
api GET /channels/$CH
kill_pids $(jq -r '.pidList[], .dvrPids[]' <<<"$API_BODY")
kill "$SERVICE_PID"
stop_srs
echo "children, service and media server stopped"
