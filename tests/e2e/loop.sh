#!/usr/bin/env bash
# File loop of a 2-second clip: the output is published and still is after
# 6 seconds, by the same child, with the clip's codecs.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

CH=loop1
install_srs $CH
write_settings
start_service
wait_service_http 20
wait_for 15 bash -c "exec 3<>/dev/tcp/127.0.0.1/1915" || fail "media server not up"
clip="$SANDBOX/two seconds.mp4"
make_clip "$clip" 2

settings=$(jq -nc --arg uid $CH --arg uri "$clip" '{uid: $uid, live: false, packetizer: "x",
  in: [{uri: $uri}], out: [{type: "rtmp"}], pipes: [{name: "main", vbitrate: 1000000, dvr: false}]}')
start_channel "$settings" 1 looping
[ "$API_STATUS" = 200 ] || fail "start answered $API_STATUS: $API_BODY"
url=rtmp://127.0.0.1:1915/$CH/main
wait_published "$url" "aac,h264" 30 || fail "not published"
pid=$(channel_field $CH '.pidList[0]')
[ "$(command_of "$pid")" = "ffmpeg -re -fflags +genpts -stream_loop -1 -i $clip -dn -f flv -acodec copy -vcodec copy $url" ] \
  || fail "command: $(command_of "$pid")"
bare_lines | grep -qxF "$(command_of "$pid")" || fail "the command is not logged as it runs"
pass "the clip is published"

sleep 6
[ -d "/proc/$pid" ] || fail "the loop ended"
[ "$(stream_codecs "$url")" = "aac,h264" ] || fail "no longer published after 6 seconds"
[ "$(channel_field $CH '.pidList')" = "[$pid]" ] || fail "pidList changed"
pass "still publishing after 6 seconds"

kill_pids "$pid"
kill "$SERVICE_PID"
stop_srs
