#!/usr/bin/env bash
# Failures told where an operator looks: a monitor ended by a setting it
# cannot use says so in the service log, and the service serves on; a channel
# start whose media-server check cannot run answers with that cause, not with
# a server that is down.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

install_srs
write_settings timeBitrate='"10"'
start_service
wait_service_http

# 1. timeBitrate as a text: the monitor runs one cycle, then ends.
ended="ERRO: thread monitoringBitrate ended: timeBitrate '10' is no number of seconds"
wait_logged "$ended" || fail "the end of the bitrate monitor is not in the service log"
grep -qF "thread monitoringBitrate ended" "$SERVICE_DIR/service.stderr" || fail "nor on standard error"
kill -0 "$SERVICE_PID" || fail "the service ended with its monitor"
api GET /channels
[ "$API_STATUS" = 200 ] || fail "the control module no longer answers: $API_STATUS $API_BODY"
pass "a monitor's end and its reason are in the service log; the service serves on"

# 2. The scratch folder is a file and the media server is down: the check
# cannot run, and the start's answer says so.
wait_port 1915 || fail "the service did not start the media server"
stop_srs
rm -rf "$SERVICE_DIR/srs"
: > "$SERVICE_DIR/srs"
clip=$SANDBOX/clip.mp4
make_clip "$clip" 2
start_channel "$(jq -nc --arg uri "$clip" '{uid: "nocheck", live: false, packetizer: "x", in: [{uri: $uri}],
  out: [{type: "rtmp"}], pipes: [{name: "a", vbitrate: 1, dvr: false}]}')" 1 looping
[ "$API_STATUS" = 200 ] || fail "answer $API_STATUS $API_BODY"
jq -e '.started == false and (.reason | test("^the media server could not be checked \\(cannot open srs/checkSRS.txt: Not a directory\\)"))' \
  <<<"$API_BODY" >/dev/null || fail "the answer does not give the cause: $API_BODY"
mapfile -t lines < <(after_line "Init Flow: UID = nocheck, Status Proc =None, Number of Pipes = 1, Type = looping" | grep -v '^\[')
[ "${lines[0]}" = "ERRO: Read Files SRS" ] && [ "${lines[1]}" = "Server SRS inativo." ] \
  && [ "${lines[2]}" = "Iniciando Server SRS" ] || fail "log ${lines[*]}"
[ -z "$(pidof ffmpeg)" ] || fail "a child started"
pass "a check that cannot run is answered with its cause"
