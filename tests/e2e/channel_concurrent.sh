#!/usr/bin/env bash
# Two channel starts over HTTP at the same time, twice: every channel
# completes with its own entry, and no entry or child is lost.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

uids=(par1 par2 par3 par4)
install_srs "${uids[@]}"
write_settings
start_service
wait_service_http
wait_port 1915 || fail "media server not up"
clip=$SANDBOX/clip.mp4
make_clip "$clip" 2

body() {
  jq -nc --arg uid "$1" --arg uri "$clip" '{settings: {uid: $uid, live: false, packetizer: "x",
    in: [{uri: $uri}], out: [{type: "rtmp"}],
    pipes: [{name: "hd", vbitrate: 2, dvr: false}, {name: "sd", vbitrate: 1, dvr: false}]},
    numberOfPipes: 2, typeRun: "looping"}'
}
for round in "0 1" "2 3"; do
  set -- $round
  requests=()
  for i in "$@"; do
    curl -s -o "$SANDBOX/reply.$i" -w '%{http_code}' --max-time 120 -H 'Content-Type: application/json' \
      --data "$(body "${uids[$i]}")" "http://127.0.0.1:$FLASK_PORT/channels/start" > "$SANDBOX/status.$i" &
    requests+=($!)
  done
  wait "${requests[@]}"
done

all=()
for i in "${!uids[@]}"; do
  uid=${uids[$i]}
  [ "$(cat "$SANDBOX/status.$i")" = 200 ] || fail "$uid answered $(cat "$SANDBOX/status.$i"): $(cat "$SANDBOX/reply.$i")"
  [ "$(channel_field "$uid" '[.typeRun, .settings.uid, (.pidList | length), .settings.pipes[1].out.bitrate]')" = "[\"looping\",\"$uid\",2,100000]" ] \
    || fail "$uid entry: $(channel_field "$uid" '[.typeRun, .settings.uid, .pidList]')"
  for pid in $(channel_field "$uid" '.pidList[]'); do
    [ -d "/proc/$pid" ] || fail "$uid child $pid does not run"
    [[ "$(command_of "$pid")" == *" rtmp://127.0.0.1:1915/$uid/"[hs]d ]] || fail "$uid child $pid: $(command_of "$pid")"
    all+=("$pid")
  done
  grep -qxF "../sd/chunks.m3u8" "$SANDBOX/srs/objs/nginx/html/$uid/a/playlist.m3u8" || fail "$uid playlist"
  [ "$(bare_lines | grep -c "^UID: $uid, PID: ")" = 2 ] || fail "$uid UID lines"
done
api GET /channels
[ "$(jq -c 'sort' <<<"$API_BODY")" = '["par1","par2","par3","par4"]' ] || fail "channels: $API_BODY"
[ "$(printf '%s\n' "${all[@]}" | sort -u | wc -l)" = 8 ] || fail "children: ${all[*]}"
[ "$(pidof ffmpeg | wc -w)" = 8 ] || fail "ffmpeg processes: $(pidof ffmpeg)"
pass "every channel complete, every child registered once"

kill_pids "${all[@]}"
kill "$SERVICE_PID"
stop_srs
