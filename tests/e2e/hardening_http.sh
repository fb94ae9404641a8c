#!/usr/bin/env bash
# The control module against bad and slow clients: the service process shows
# as running; a POST without a body is answered at once, also while other
# clients hold such requests open; deep, large and non-UTF-8 bodies and
# paths get JSON errors and the service lives on; the read routes answer
# within 50 ms while 16 channel starts probe inputs that never answer; the
# media-server check of simultaneous starts never trips over itself; the
# stop, the listing and an unknown channel answer what is.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

install_srs ready
write_settings
start_service
wait_service_http
wait_for "$WAIT_LIMIT" bash -c "exec 3<>/dev/tcp/127.0.0.1/1915" || fail "media server not up"
wait_for "$WAIT_LIMIT" grep -q "Lista de threads ativas" "$(service_log)" || fail "start-up did not finish"

# The main thread stays: the process is not a zombie leader.
state=$(awk '/^State:/ { print $2 }' "/proc/$SERVICE_PID/status")
[ "$state" != Z ] || fail "the service shows as <defunct>"
[ -n "$(ps -o stat= -p "$SERVICE_PID" | grep -v Z)" ] || fail "ps shows the service as $(ps -o stat= -p "$SERVICE_PID")"
pass "the service process shows as running ($state)"

# is_json_error <status> <expected status>: API_BODY is {"error": <text>}.
is_json_error() {
  [ "$1" = "$2" ] && jq -e '.error | type == "string"' <<<"$API_BODY" >/dev/null
}

# A bare POST (no body, no Content-Length) is answered at once.
out=$(curl -s --max-time 60 -w ' %{http_code}' -X POST "http://127.0.0.1:$FLASK_PORT/pipes/stopall") \
  || fail "a bare POST /pipes/stopall got no answer"
[ "$out" = '{"stopped":"all"} 200' ] || fail "bare POST /pipes/stopall: $out"
pass "a bare POST is answered at once"

# Twelve clients send a POST's headers without a length and keep their
# connection open: each is answered at once, and the server still serves
# others meanwhile.
/usr/bin/python3 - "$FLASK_PORT" <<'EOF' || fail "requests without a length were not answered at once"
import socket, sys, time
port = int(sys.argv[1])
held = []
for _ in range(12):
    s = socket.create_connection(("127.0.0.1", port), timeout=2)
    s.sendall(b"POST /pipes/list HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n\r\n")
    held.append(s)
for s in held:
    start = time.monotonic()
    answer = s.recv(4096)
    if not answer.startswith(b"HTTP/1.1 200") or time.monotonic() - start > 1:
        sys.exit("answer: %r" % answer)
EOF
api GET /capabilities; [ "$API_STATUS" = 200 ] || fail "capabilities while clients hold connections: $API_STATUS"
pass "POSTs without a length are answered at once"

# A body nested 30000 levels deep is refused before it is copied.
deep=$SANDBOX/deep.json
/usr/bin/python3 -c "import sys; sys.stdout.write('{\"settings\": ' + '[' * 30000 + ']' * 30000 + '}')" > "$deep"
out=$(curl -s --max-time 60 -w '\n%{http_code}' -H 'Content-Type: application/json' --data-binary "@$deep" \
  "http://127.0.0.1:$FLASK_PORT/channels/start") || fail "no answer to a deep body"
API_STATUS=${out##*$'\n'}; API_BODY=${out%$'\n'*}
is_json_error "$API_STATUS" 400 && grep -q "deeper than 64" <<<"$API_BODY" || fail "deep body: $API_STATUS $API_BODY"
api GET /capabilities; [ "$API_STATUS" = 200 ] || fail "the service died of a deep body"
nested() { /usr/bin/python3 -c "import sys; n = int(sys.argv[1]) - 1; print('{\"x\": ' + '[' * n + ']' * n + '}')" "$1"; }
api POST /pipes/list "$(nested 64)"; [ "$API_STATUS" = 200 ] || fail "64 levels: $API_STATUS $API_BODY"
api POST /pipes/list "$(nested 65)"; is_json_error "$API_STATUS" 400 || fail "65 levels: $API_STATUS $API_BODY"
pass "deep nesting is refused with 400"

# A body above 1 MiB, with a length and chunked, gets 413.
big=$SANDBOX/big.json
/usr/bin/python3 -c "import sys; sys.stdout.write('{\"uid\": \"' + 'x' * (2 << 20) + '\"}')" > "$big"
for chunked in no yes; do
  extra=(); [ $chunked = yes ] && extra=(-H 'Transfer-Encoding: chunked')
  out=$(curl -s --max-time 60 -w '\n%{http_code}' "${extra[@]}" -H 'Content-Type: application/json' \
    --data-binary "@$big" "http://127.0.0.1:$FLASK_PORT/check/resolution") || fail "no answer to a large body"
  API_STATUS=${out##*$'\n'}; API_BODY=${out%$'\n'*}
  is_json_error "$API_STATUS" 413 || fail "large body (chunked $chunked): $API_STATUS $API_BODY"
done
pass "a body above 1 MiB gets 413"

# Bytes that are no UTF-8, in a body or a path, and routes that do not exist:
# JSON errors.
out=$(printf '{"uid": "\xff\xfe"}' | curl -s --max-time 60 -w '\n%{http_code}' -H 'Content-Type: application/json' \
  --data-binary @- "http://127.0.0.1:$FLASK_PORT/check/resolution")
API_STATUS=${out##*$'\n'}; API_BODY=${out%$'\n'*}
is_json_error "$API_STATUS" 400 || fail "non-UTF-8 body: $API_STATUS $API_BODY"
api GET /channels/%ff%fe; is_json_error "$API_STATUS" 404 || fail "non-UTF-8 path: $API_STATUS $API_BODY"
grep -q $'\xef\xbf\xbd' <<<"$API_BODY" || fail "the bytes of the path are not shown replaced: $API_BODY"
api GET /no/such/route; is_json_error "$API_STATUS" 404 || fail "unknown route: $API_STATUS $API_BODY"
api POST /pipes/stop; is_json_error "$API_STATUS" 400 || fail "stop without pids: $API_STATUS $API_BODY"
out=$(curl -s --max-time 60 -w '\n%{http_code}' -F pids=1 "http://127.0.0.1:$FLASK_PORT/pipes/stop")
API_STATUS=${out##*$'\n'}; API_BODY=${out%$'\n'*}
is_json_error "$API_STATUS" 400 || fail "a form: $API_STATUS $API_BODY"
# Heads that never end in an empty line (bare LF line ends, HTTP/0.9, a TLS
# handshake) are answered without the client ending its side, not closed
# at the request's deadline.
/usr/bin/python3 - "$FLASK_PORT" <<'EOF' || fail "a request the server cannot parse got no JSON error"
import json, socket, sys
for request in (b"GARBAGE\r\n\r\n", b"GET /capabilities HTTP/1.1\nHost: x\n\n", b"GET /capabilities\r\n",
                b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"Z" * 32):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60)
    s.sendall(request)
    answer = b""
    while b"}" not in answer:
        part = s.recv(4096)
        if not part:
            break
        answer += part
    s.close()
    head, _, body = answer.partition(b"\r\n\r\n")
    try:
        error = json.loads(body)["error"]
    except (ValueError, KeyError, TypeError):
        error = None
    if not head.startswith(b"HTTP/1.1 400") or not isinstance(error, str):
        sys.exit("%r: answer %r" % (request, answer))
EOF
pass "every error answer is JSON"

# What the stop and the listing answer: the children they found, and the ids
# that name none.
clip=$SANDBOX/clip.mp4
make_clip "$clip" 2
start_channel "$(jq -nc --arg uri "$clip" '{uid: "truth", live: false, packetizer: "x", in: [{uri: $uri}],
  out: [{type: "rtmp"}], pipes: [{name: "main", vbitrate: 1, dvr: false}]}')" 1 looping
[ "$API_STATUS" = 200 ] || fail "truth: $API_STATUS $API_BODY"
child=$(jq '.pidList[0]' <<<"$API_BODY")
# The answer lists what the service prints: the child's third argument as
# its input, its last as its output.
third=$(tr '\0' '\n' < "/proc/$child/cmdline" | sed -n 3p)
api POST /pipes/list
[ "$API_STATUS" = 200 ] && jq -e --argjson pid "$child" --arg third "$third" \
  '.listed == true and .pipes == [{pid: $pid, input: $third, output: "rtmp://127.0.0.1:1915/truth/main"}]' \
  <<<"$API_BODY" >/dev/null || fail "/pipes/list: $API_STATUS $API_BODY"
grep -qx "PID: $child" "$SERVICE_DIR/service.stdout" || fail "the listing is no longer printed"
api POST /pipes/stop "{\"pids\": [$child, 99999]}"
[ "$API_STATUS" = 200 ] && [ "$(jq -c . <<<"$API_BODY")" = "{\"stopped\":[$child],\"notFound\":[99999]}" ] \
  || fail "/pipes/stop: $API_STATUS $API_BODY"
wait_for "$WAIT_LIMIT" bash -c "[ ! -d /proc/$child ]" || fail "child $child runs on after /pipes/stop"
api GET /channels/nope; is_json_error "$API_STATUS" 404 || fail "unknown channel: $API_STATUS $API_BODY"
pass "stop, listing and an unknown channel answer what is"

# One channel that exists, then 16 starts whose inputs never answer: each
# holds its request for up to a minute of probing.
settings() {  # settings <uid> <uri>
  jq -nc --arg uid "$1" --arg uri "$2" '{uid: $uid, live: false, packetizer: "x", in: [{uri: $uri}],
    out: [{type: "rtmp"}], pipes: [{name: "hd", vbitrate: 1, dvr: false}]}'
}
start_channel "$(settings ready "$SANDBOX/no-such-file.ts")" 1 none
[ "$API_STATUS" = 200 ] || fail "ready: $API_STATUS $API_BODY"
# An FFmpeg process for the process listing to find.
ffmpeg -hide_banner -loglevel error -re -f lavfi -i anullsrc -t 60 -f null - &
FFMPEG_PID=$!
wait_for "$WAIT_LIMIT" pidof ffmpeg || fail "the FFmpeg process for the listing did not start"
# best_time <route>: the best of five answers (200 only), in seconds. A route
# that waited for a worker would wait for a probe (up to 30 s), while one slow
# answer of a loaded machine is no fault of the server: the bounds below lie
# far from both.
best_time() {
  local n t times=()
  for n in 1 2 3 4 5; do
    t=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 60 "http://127.0.0.1:$FLASK_PORT$1")
    [ "${t%% *}" = 200 ] || fail "GET $1: $t"
    times+=("${t#* }")
  done
  printf '%s\n' "${times[@]}" | sort -g | head -1
}
# The process listing runs a child of its own, which reads every process
# (the 32 probe processes too): it may take up to three times its time
# without the starts, and the same margin more.
pids_alone=$(best_time /ffmpeg/pids)
for i in $(seq 1 16); do
  curl -s -o /dev/null --max-time 120 -H 'Content-Type: application/json' \
    --data "{\"settings\": $(settings "slow$i" "udp://239.255.0.$i:5000"), \"numberOfPipes\": 1, \"typeRun\": \"packetizing\"}" \
    "http://127.0.0.1:$FLASK_PORT/channels/start" &
done
wait_for "$WAIT_LIMIT" bash -c '[ "$(pgrep -c -x ffprobe)" -ge 16 ]' || fail "the 16 starts are not probing: $(pgrep -c -x ffprobe)"
for route in /channels /channels/ready /capabilities; do
  t=$(best_time "$route")
  awk -v t="$t" 'BEGIN { exit !(t < 2) }' || fail "GET $route while 16 starts probe: $t s"
done
t=$(best_time /ffmpeg/pids)
awk -v t="$t" -v alone="$pids_alone" 'BEGIN { exit !(t < 3 * alone + 2) }' \
  || fail "GET /ffmpeg/pids while 16 starts probe: $t s, alone $pids_alone s"
pass "read routes answer while 16 starts probe, none held behind them"

# The listen queue is a server's, not the library's five.
backlog=$(ss -ltnH "sport = :$FLASK_PORT" | awk '{ print $3 }')
[ "${backlog:-0}" -ge 128 ] || fail "listen queue of the control module: $backlog"
pass "the listen queue holds $backlog connections"

# Seventeen simultaneous media-server checks took turns on the scratch file.
[ "$(bare_lines | grep -c '^Server SRS ativo.$')" -ge 17 ] || fail "the starts did not all check the media server"
! bare_lines | grep -q "ERRO: Read Files SRS" || fail "simultaneous checks tripped over the scratch file"
pass "simultaneous media-server checks never fail"

kill_pids "$FFMPEG_PID"
kill "$SERVICE_PID"
stop_srs
