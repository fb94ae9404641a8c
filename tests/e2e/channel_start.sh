#!/usr/bin/env bash
# Channel starts that do not run a flow to its end: the media server down,
# "onlyDVR", a failed probe, a numberOfPipes larger than the outputs, an
# unknown run type and a transcoding flow that fails at its first output.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

# No media server yet: the service's own start of it fails.
write_settings
start_service
wait_service_http
wait_for "$WAIT_LIMIT" grep -q "ERRO: Server SRS" "$(service_log)" || fail "the SRS thread found a server"
install_srs down1 dvr1 big1 odd1 bad1 tc1
clip=$SANDBOX/clip.mp4
make_clip "$clip" 2

channel() {  # channel <uid> <pipes json>
  jq -nc --arg uid "$1" --arg uri "$clip" --argjson pipes "$2" \
    '{uid: $uid, live: false, packetizer: "x", in: [{uri: $uri}], out: [{type: "rtmp"}], pipes: $pipes}'
}
two='[{"name": "a", "vbitrate": 1, "dvr": true}, {"name": "b", "vbitrate": 2, "dvr": false,
       "encode": {"acodec": null, "vcodec": "passthru"}}]'

# 1. Media server down: the start command runs in the request, no probe, no child.
start_channel "$(channel down1 "$two")" 2 looping
[ "$API_STATUS" = 200 ] || fail "down: $API_STATUS $API_BODY"
[ "$(jq -c '[.started, .pidList, (.reason | test("media server was not running"))]' <<<"$API_BODY")" = '[false,[],true]' ] \
  || fail "down: the answer does not tell that nothing started: $API_BODY"
# The start's own lines, in order; the monitors' lines may stand between
# them (a busy machine makes the start take long), a probe's or a child's
# would show here.
mapfile -t lines < <(after_line "Init Flow: UID = down1, Status Proc =None, Number of Pipes = 2, Type = looping" \
  | grep -E '^(Server SRS |Iniciando Server SRS|Pids: |DICT: |Gerando Probe|Chamando FFprobe|UID: )')
[ ${#lines[@]} = 4 ] && [ "${lines[0]}" = "Server SRS inativo." ] && [ "${lines[1]}" = "Iniciando Server SRS" ] \
  && [ "${lines[2]}" = "Pids: []" ] && [ "${lines[3]}" = "DICT: " ] || fail "down: log ${lines[*]}"
wait_port 1915 || fail "down: the start did not start the media server"
[ "$(channel_field down1 '[.pidList, .typeRun]')" = '[[],""]' ] || fail "down: entry"
[ "$(channel_field down1 '.settings.pipes[1].out | [.acodec, .vcodec, .bitrate, .vbitrate, .abitrate]')" = '["unknown","passthru",100000,50000,50000]' ] \
  || fail "down: status record"
[ ! -e "$SERVICE_DIR/probes/ffprobedown1.json" ] || fail "down: probed"
[ -z "$(pidof ffmpeg)" ] || fail "down: a child started"
pass "media server down: its start runs, no child, status records made"

# 2. onlyDVR: one recorder, reading the second port.
publish_rtmp rtmp://127.0.0.1:1925/dvr1/a
start_channel "$(channel dvr1 "$two")" 2 onlyDVR
[ "$API_STATUS" = 200 ] || fail "onlyDVR: $API_STATUS $API_BODY"
[ "$(jq -c '[.started, (.dvrPids | length), has("reason")]' <<<"$API_BODY")" = '[true,1,false]' ] \
  || fail "onlyDVR: answer $API_BODY"
[ "$(channel_field dvr1 '[.typeRun, (.dvrPids | length), .pidList]')" = '["onlyDVR",1,[]]' ] || fail "onlyDVR: entry"
rec=$(channel_field dvr1 '.dvrPids[0]')
[[ "$(command_of "$rec")" == "ffmpeg -i rtmp://127.0.0.1:1925/dvr1/a -c copy "* ]] || fail "onlyDVR: $(command_of "$rec")"
wait_for "$WAIT_LIMIT" bash -c "[ \$(ls '$SERVICE_DIR'/DVR/dvr1/a/*.mp4 2>/dev/null | wc -l) -ge 2 ]" || fail "onlyDVR: no segments"
[ ! -e "$SERVICE_DIR/DVR/dvr1/b" ] || fail "onlyDVR: b recorded"
kill_pids "$rec" "$PUBLISHER_PID"
pass "onlyDVR records the one output asked, from port 1925"

# 3. A probe that fails, run type transcoding: no flow, an error, no "Pids: ".
bad=$(jq -c '.in = []' <<<"$(channel bad1 "$two")")
start_channel "$bad" 2 transcoding
[ "$API_STATUS" -ge 400 ] || fail "bad probe: $API_STATUS $API_BODY"
mapfile -t lines < <(after_line "Init Flow: UID = bad1, Status Proc =None, Number of Pipes = 2, Type = transcoding")
printf '%s\n' "${lines[@]}" | grep -qx "ERRO: Geração de Probe." || fail "bad probe: no probe error"
! printf '%s\n' "${lines[@]}" | grep -q "^Pids: " || fail "bad probe: Pids logged"
[ "$(channel_field bad1 '[.typeRun, .settings]')" = '["transcoding",{}]' ] || fail "bad probe: entry"
pass "a failed probe ends a transcoding start with an error"

# 4. numberOfPipes larger than the outputs: refused after the request's
# line, before anything is probed or started.
start_channel "$(channel big1 "$(jq -c '.[0:1] | .[0].dvr = false' <<<"$two")")" 3 looping
[ "$API_STATUS" = 400 ] && grep -q "numberOfPipes 3 is larger than the 1 outputs" <<<"$API_BODY" \
  || fail "larger: $API_STATUS $API_BODY"
after=$(after_line "Init Flow: UID = big1, Status Proc =None, Number of Pipes = 3, Type = looping")
grep -qxF "ERRO: Init Flow: UID = big1: numberOfPipes 3 is larger than the 1 outputs of the channel" <<<"$after" \
  && ! grep -qE '^(Server SRS|Miface: |Pids: |DICT: )' <<<"$after" || fail "larger: log $after"
api GET /channels/big1
[ "$API_STATUS" = 404 ] || fail "larger: entry made: $API_BODY"
pass "numberOfPipes larger than the outputs: refused before anything starts"

# 5. An unknown run type: probed, nothing started, the start completes.
# The service stops each prober run after its fixed 30 s; a machine loaded
# far past its cores can make even this short clip's probe last that long,
# and the start then goes on with what the reports hold. The stream list must
# always be the text report's; both reports must be whole when the start
# took less than the first run's bound, for then no run was cut.
began=$(date +%s%N)
start_channel "$(channel odd1 "$two")" 2 streaming
took_ms=$((($(date +%s%N) - began) / 1000000))
[ "$API_STATUS" = 200 ] || fail "unknown: $API_STATUS $API_BODY"
[ "$(jq -c '[.started, .reason]' <<<"$API_BODY")" = "[false,\"the run type 'streaming' starts no child\"]" ] \
  || fail "unknown: answer $API_BODY"
[ -e "$SERVICE_DIR/probes/ffprobeodd1.json" ] && [ -e "$SERVICE_DIR/probes/ffprobeodd1.txt" ] || fail "unknown: not probed"
reported=$(grep -c "^ *Stream #" "$SERVICE_DIR/probes/ffprobeodd1.txt" || true)
if [ "$took_ms" -lt 30000 ]; then
  [ "$reported" = 2 ] && [ -s "$SERVICE_DIR/probes/ffprobeodd1.json" ] \
    || fail "unknown: a probe of $took_ms ms left incomplete reports ($reported streams)"
else
  echo "# the start took $took_ms ms: a prober run may have been cut at its bound ($reported streams reported)"
fi
[ "$(channel_field odd1 '[.typeRun, .pidList, (.listStreams | length), .settings.pipes[0].out.bitrate]')" = "[\"\",[],$reported,100000]" ] \
  || fail "unknown: entry $(channel_field odd1 .)"
pass "an unknown run type starts nothing and completes"

# 6. A flow that fails (the first output names no decoder) answers a JSON
# error, after the probe, before "Pids: ".
start_channel "$(channel tc1 "$two")" 2 transcoding
[ "$API_STATUS" = 500 ] && jq -e .error <<<"$API_BODY" >/dev/null || fail "transcoding: $API_STATUS $API_BODY"
[ "$(channel_field tc1 '[.typeRun, .settings]')" = '["transcoding",{}]' ] || fail "transcoding: entry"
! after_line "Init Flow: UID = tc1, Status Proc =None, Number of Pipes = 2, Type = transcoding" | grep -q "^Pids: " \
  || fail "transcoding: Pids logged"
pass "a flow that fails answers a JSON error"

# 7. An unsafe name is refused after the request's line, before anything is
# probed or written.
start_channel "$(channel '../x' "$two")" 2 looping
[ "$API_STATUS" = 400 ] && grep -q "invalid uid" <<<"$API_BODY" || fail "unsafe: $API_STATUS $API_BODY"
start_channel "$(channel odd2 '[{"name": "../../a", "vbitrate": 1, "dvr": false}]')" 1 looping
[ "$API_STATUS" = 400 ] && grep -q "invalid output name" <<<"$API_BODY" || fail "unsafe name: $API_STATUS $API_BODY"
request="Init Flow: UID = odd2, Status Proc =None, Number of Pipes = 1, Type = looping"
bare_lines | grep -qxF "$request" || fail "unsafe: the request is not logged"
! after_line "$request" | grep -qE '^(Server SRS|Miface: |Pids: |DICT: )' || fail "unsafe: the start went on"
api GET /channels
[ "$(jq -c 'map(select(. == "odd2" or . == "../x"))' <<<"$API_BODY")" = '[]' ] || fail "unsafe: entry made"
[ ! -e "$SERVICE_DIR/probes/ffprobeodd2.json" ] || fail "unsafe: probed"
pass "unsafe names are refused"

kill "$SERVICE_PID"
stop_srs
