#!/usr/bin/env bash
# Failures told where an operator looks: a monitor ended by a setting it
# cannot use says so in the service log, and the service serves on; a channel
# start whose media-server check cannot test the port answers and logs that
# cause, neither calling the server down nor starting it, while one whose
# scratch file fails is an ordinary start; a start that fails logs its reason.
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

# 2. The scratch folder is a file and the media server is down: the port is
# tested all the same, so the start is one whose server was down.
wait_port 1915 || fail "the service did not start the media server"
stop_srs
rm -rf "$SERVICE_DIR/srs"
: > "$SERVICE_DIR/srs"
clip=$SANDBOX/clip.mp4
make_clip "$clip" 2
start_channel "$(jq -nc --arg uri "$clip" '{uid: "noscratch", live: false, packetizer: "x", in: [{uri: $uri}],
  out: [{type: "rtmp"}], pipes: [{name: "a", vbitrate: 1, dvr: false}]}')" 1 looping
[ "$API_STATUS" = 200 ] || fail "answer $API_STATUS $API_BODY"
jq -e '.started == false and (.reason | startswith("the media server was not running: it has been started instead"))' \
  <<<"$API_BODY" >/dev/null || fail "the answer does not tell a server that was down: $API_BODY"
# (the monitors' lines may stand between them)
mapfile -t lines < <(after_line "Init Flow: UID = noscratch, Status Proc =None, Number of Pipes = 1, Type = looping" \
  | grep -xE 'ERRO: .*|Server SRS .*|Iniciando Server SRS')
[ "${lines[0]}" = "ERRO: Read Files SRS" ] && [ "${lines[1]}" = "Server SRS inativo." ] \
  && [ "${lines[2]}" = "Iniciando Server SRS" ] || fail "log ${lines[*]}"
wait_port 1915 || fail "the service did not start the media server again"
[ -z "$(pidof ffmpeg)" ] || fail "a child started"
pass "a scratch file that fails leaves the check to the port"

# 3. No descriptor left while a start runs, the media server down: the port
# cannot be tested, so the server is neither called down nor started, and the
# answer and the log say why. The service takes the request's connection and
# all of the request but its last byte; then it may open nothing more until it
# has answered.
stop_srs
rm -rf "$SERVICE_DIR/srs"
mkdir "$SERVICE_DIR/srs"
body=$(jq -nc --arg uri "$clip" '{settings: {uid: "noport", live: false, packetizer: "x", in: [{uri: $uri}],
  out: [{type: "rtmp"}], pipes: [{name: "a", vbitrate: 1, dvr: false}]}, numberOfPipes: 1, typeRun: "looping"}')
request=$(printf 'POST /channels/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
  "${#body}" "$body")
soft=$(prlimit --pid "$SERVICE_PID" --nofile --output SOFT --noheadings | tr -d ' ')
hard=$(prlimit --pid "$SERVICE_PID" --nofile --output HARD --noheadings | tr -d ' ')
before=$(service_sockets)
taken() { [ "$(service_sockets)" -gt "$before" ]; }
# A connection the service closed is a failure of this test, not its end.
trap '' PIPE
exec 3<>"/dev/tcp/127.0.0.1/$FLASK_PORT"
printf '%s' "${request%?}" >&3
wait_for "$WAIT_LIMIT" taken || fail "the service did not take the connection"
prlimit --pid "$SERVICE_PID" --nofile=0:"$hard"
printf '%s' "${request: -1}" >&3 || fail "the service closed the connection before the request was whole"
reply=$(timeout "$WAIT_LIMIT" cat <&3 || true)
exec 3<&-
trap - PIPE
prlimit --pid "$SERVICE_PID" --nofile="$soft":"$hard"
[ "$(head -1 <<<"$reply" | tr -d '\r')" = "HTTP/1.1 200 OK" ] || fail "answer $reply"
answer=$(sed '1,/^\r\{0,1\}$/d' <<<"$reply")
why="cannot open a socket to test the port: Too many open files"
jq -e --arg why "$why" '.started == false and .reason == "the media server could not be checked (" + $why + "): the channel was not started"' \
  <<<"$answer" >/dev/null || fail "the answer does not give the cause: $answer"
logged "ERRO: the media server could not be checked: $why" || fail "the log does not say why"
after=$(after_line "Init Flow: UID = noport, Status Proc =None, Number of Pipes = 1, Type = looping")
! grep -qxF -e "Server SRS inativo." -e "Iniciando Server SRS" <<<"$after" || fail "the server was called down: $after"
port_closed 1915 || fail "the media server was started"
[ -z "$(pidof ffmpeg)" ] || fail "a child started"
pass "a check that cannot test the port is answered and logged with its cause"

# 4. A start that fails (an output without a name) is answered 500, and its
# reason is in the service log as well.
start_srs
start_channel "$(jq -nc --arg uri "$clip" '{uid: "noname", live: false, packetizer: "x", in: [{uri: $uri}],
  out: [{type: "rtmp"}], pipes: [{vbitrate: 1, dvr: false}]}')" 1 looping
[ "$API_STATUS" = 500 ] && [ "$(jq -r .error <<<"$API_BODY")" = "missing key 'name'" ] \
  || fail "answer $API_STATUS $API_BODY"
logged "ERRO: Init Flow: UID = noname: missing key 'name'" || fail "the reason of the failed start is not in the log"
pass "a failed start's reason is in the answer and the log"
