#!/usr/bin/env bash
# File loop of a 2-second clip: the output is published and still is once
# the child has gone back to the clip's start, by the same child, with the
# clip's codecs.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

CH=loop1
install_srs $CH
write_settings
start_service
wait_service_http
wait_port 1915 || fail "media server not up"
clip="$SANDBOX/two seconds.mp4"
make_clip "$clip" 2

settings=$(jq -nc --arg uid $CH --arg uri "$clip" '{uid: $uid, live: false, packetizer: "x",
  in: [{uri: $uri}], out: [{type: "rtmp"}], pipes: [{name: "main", vbitrate: 1000000, dvr: false}]}')
start_channel "$settings" 1 looping
[ "$API_STATUS" = 200 ] || fail "start answered $API_STATUS: $API_BODY"
url=rtmp://127.0.0.1:1915/$CH/main
wait_published "$url" "aac,h264" || fail "not published"
pid=$(channel_field $CH '.pidList[0]')
[ "$(command_of "$pid")" = "ffmpeg -re -fflags +genpts -stream_loop -1 -i $clip -dn -f flv -acodec copy -vcodec copy $url" ] \
  || fail "command: $(command_of "$pid")"
bare_lines | grep -qxF "$(command_of "$pid")" || fail "the command is not logged as it runs"
pass "the clip is published"

# Since it was seen publishing, the child has read twice as much as the
# clip holds: it went back to the clip's start at least once, however slowly
# a loaded machine plays it (what it read before, its libraries among them,
# does not count).
size=$(stat -c %s "$clip")
read_bytes() { awk '$1 == "rchar:" { print $2 }' "/proc/$pid/io" 2>/dev/null; }
before=$(read_bytes)
looped() { [ "$(read_bytes)" -ge $((before + 2 * size)) ]; }
wait_for "$WAIT_LIMIT" looped || fail "the loop ended or stalled: read $(( $(read_bytes) - before )) of 2 x $size bytes"
wait_published "$url" "aac,h264" || fail "no longer published after the clip's end: '$WAITED'"
[ -d "/proc/$pid" ] || fail "the loop ended"
[ "$(channel_field $CH '.pidList')" = "[$pid]" ] || fail "pidList changed"
pass "still publishing after going back to the clip's start"

kill_pids "$pid"
kill "$SERVICE_PID"
stop_srs
