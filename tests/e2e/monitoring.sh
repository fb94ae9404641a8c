#!/usr/bin/env bash
# The bitrate monitor, the DVR watchdog and the zombie report on the real
# service: a live looping channel gets its measured values in its status
# record; a DVR-only channel's recorder killed with SIGKILL is replaced within
# one pass by one that reads the same port 1925 and writes playable segments;
# the report finds no zombie; and after a stop of every child none of the
# service's children is left a zombie.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

install_srs loop1 dvr1
write_settings timeBitrate=1
start_service
wait_service_http
wait_port 1915 || fail "media server not up"
clip=$SANDBOX/clip.mp4
make_clip "$clip" 4

# A live looping channel, and a live DVR-only channel: the monitor probes
# port 1915, its recorder reads port 1925 (the stand-in serves a stream
# published on one port on both).
loop=$(jq -nc --arg uri "$clip" '{uid: "loop1", live: true, packetizer: "x", in: [{uri: $uri}],
  out: [{type: "rtmp"}], pipes: [{name: "main", vbitrate: 1000000, dvr: false}]}')
start_channel "$loop" 1 looping
[ "$API_STATUS" = 200 ] || fail "looping start: $API_STATUS $API_BODY"
publish_rtmp rtmp://127.0.0.1:1915/dvr1/a
wait_published rtmp://127.0.0.1:1925/dvr1/a "aac,h264" || fail "not published on 1925"
dvr=$(jq -nc --arg uri "$clip" '{uid: "dvr1", live: true, packetizer: "x", in: [{uri: $uri}],
  out: [{type: "rtmp"}], pipes: [{name: "a", vbitrate: 1000000, dvr: true}]}')
start_channel "$dvr" 1 onlyDVR
[ "$API_STATUS" = 200 ] || fail "onlyDVR start: $API_STATUS $API_BODY"
rec=$(channel_field dvr1 '.dvrPids[0]')

# 1. The looping channel's status record: measured values, in key order.
status_of() { api GET "/channels/$1"; jq -c '.settings.pipes[0].out' <<<"$API_BODY"; }
wait_logged "FPS: 25.0 / Resolution: 640x360" \
  || fail "no measured pass: $(bare_lines | grep -E '^(Monitorando|Bitrate|FPS|ERRO)' | tail -5)"
# A later pass whose probe ran out of time on a busy machine writes rates of
# 0 beside the last frame rate and size: the record is read until it holds
# a measured pass.
measured() {
  api GET /channels/loop1
  grep -q '"vfps":25.0,"vresolution":"640x360","name":"main"}' <<<"$API_BODY" \
    && jq -e '.settings.pipes[0].out | .bitrate > 0 and .abitrate > 0' <<<"$API_BODY" >/dev/null
}
wait_for "$WAIT_LIMIT" measured || fail "status record: $API_BODY"
keys=$(jq -c '.settings.pipes[0].out | keys_unsorted' <<<"$API_BODY")
[ "$keys" = '["acodec","vcodec","sequence","atime","vtime","bitrate","vbitrate","abitrate","vfps","vresolution","name"]' ] \
  || fail "key order: $keys"
bare_lines | grep -qx "Monitorando Bitrate: UID = loop1" || fail "no Monitorando line"
bare_lines | grep -qE "^Bitrate: [0-9]+/ AUDIO Bitrate: [0-9]+/ VIDEO Bitrate: [0-9]+$" || fail "no Bitrate line"
pass "measured bit rates, 25.0 frames per second and the size, in key order"

# 2. The live recorder is found alive; killed, it is replaced from port 1925.
wait_logged "DVR em funcionamento" || fail "no DVR em funcionamento"
kill -9 "$rec"
killed_at=$(date +%Y%m%d-%H%M%S)
wait_logged "ERRO: DVR. Iniciando novo processo de gravação." \
  || fail "the dead recorder was not replaced"
new=$(channel_field dvr1 '.dvrPids')
[ "$(jq length <<<"$new")" = 1 ] && [ "$(jq '.[0]' <<<"$new")" != "$rec" ] || fail "dvrPids: $new (was [$rec])"
new=$(jq '.[0]' <<<"$new")
[[ "$(command_of "$new")" == "ffmpeg -i rtmp://127.0.0.1:1925/dvr1/a -c copy "* ]] || fail "replacement: $(command_of "$new")"
# Two segments begun after the second of the kill (the killed recorder's last
# one may bear that second): the first of them is closed.
newer() { ls "$SERVICE_DIR/DVR/dvr1/a" | awk -v t="$killed_at" 'substr($0, 1, 15) > t'; }
wait_for "$WAIT_LIMIT" bash -c "[ \$(ls '$SERVICE_DIR/DVR/dvr1/a' | awk -v t='$killed_at' 'substr(\$0, 1, 15) > t' | wc -l) -ge 2 ]" \
  || fail "the replacement writes no segments: $(ls "$SERVICE_DIR/DVR/dvr1/a")"
first=$(newer | head -1)
[ "$(stream_codecs "$SERVICE_DIR/DVR/dvr1/a/$first")" = "aac,h264" ] || fail "segment $first is not playable"
pass "a recorder killed with SIGKILL is replaced from port 1925 and records"

# 3. The zombie report, 10 s after the start. A report may list a process
# that had ended a moment before and whose parent (the service's reaper, or
# this script's shell after a sleep of its polls) had not collected it yet on
# a busy machine; none that it lists lasts.
wait_logged "You are zombie-free!" || fail "no zombie report"
not_zombie() { ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
# The report's lines are those of ps aux: the id second, the state eighth.
reported=$(sed 's/^.* DEBUG Rotating Log: //' "$(service_log)" | awk '$2 ~ /^[0-9]+$/ && $8 ~ /^Z/ { print $2 }' | sort -u)
for pid in $reported; do
  wait_for "$WAIT_LIMIT" not_zombie "$pid" || fail "zombie $pid lasts: $(grep -F " $pid " "$(service_log)" | head -3)"
done
pass "the zombie report finds none, or none that lasts"

# 4. A stop of every child of several channels leaves no zombie.
for ch in more1 more2 more3; do
  start_channel "$(jq -c --arg uid $ch '.uid = $uid | .live = false' <<<"$loop")" 1 looping
  [ "$API_STATUS" = 200 ] || fail "$ch start: $API_STATUS $API_BODY"
done
stopped=$(ps -o pid= --ppid "$SERVICE_PID")
api POST /pipes/stopall
[ "$API_STATUS" = 200 ] || fail "stopall: $API_STATUS $API_BODY"
zombies() { ps -o pid=,stat= --ppid "$SERVICE_PID" | awk '$2 ~ /^Z/'; }
# Each child that ran at the stop is collected: no longer the service's
# child, running or a zombie (a recorder ends some time after its SIGINT).
collected() {
  local p
  for p in $stopped; do
    [ "$(ps -o ppid= -p "$p" | tr -d ' ')" != "$SERVICE_PID" ] || return 1
  done
}
wait_for "$WAIT_LIMIT" collected || fail "not collected after stop-all: $(ps -o pid=,stat=,args= -p "$(echo $stopped | tr ' ' ,)")"
no_zombies() { [ -z "$(zombies)" ]; }
wait_for "$WAIT_LIMIT" no_zombies || fail "zombies after stop-all: $(zombies)"
pass "no zombie after a stop of every child"

kill_pids "$PUBLISHER_PID"
kill "$SERVICE_PID"
stop_srs
