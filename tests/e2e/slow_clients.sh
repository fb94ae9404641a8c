#!/usr/bin/env bash
# The control module while 1000 clients send their request heads one byte a
# second and 1000 more sit idle (each reopened when the server closes it at
# its deadline): GET /capabilities answers within 100 ms (median of 20
# probes), a channel start still starts its children, and once the clients
# are gone the service holds no more sockets than before.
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
wait_for "$WAIT_LIMIT" grep -q "Lista de threads ativas" "$(service_log)" || fail "start-up did not finish"
clip=$SANDBOX/clip.mp4
make_clip "$clip" 2

sockets_before=$(service_sockets)
# The clients' 2000 connections, give or take a few, are held by the service.
clients_held() { [ "$(service_sockets)" -ge $((sockets_before + 1900)) ]; }
clients_gone() { [ "$(service_sockets)" -le "$sockets_before" ]; }

# The probes begin as soon as the clients' connects are through, most of them
# still waiting in the listen queue for the server to take them: the attack's
# first moment, not after it has settled. The clients then stay until this
# script ends them once the channel's start is answered (--linger is only the
# bound, should the script never get there).
/usr/bin/python3 "$HARNESS_DIR/slowclients.py" --host 127.0.0.1 --port "$FLASK_PORT" --slow 1000 --idle 1000 \
  --probes 20 --path /capabilities --linger 1200 > "$SANDBOX/clients.json" 2> "$SANDBOX/clients.err" &
CLIENTS=$!
wait_for 300 grep -q . "$SANDBOX/clients.json" || fail "the probes did not end: $(cat "$SANDBOX/clients.err")"
result=$(cat "$SANDBOX/clients.json")
jq -e '.opened_slow == 1000 and .opened_idle == 1000' <<<"$result" >/dev/null \
  || fail "not every client was open at the probes: $result"
jq -e '.answered == 20 and .median_ms < 100' <<<"$result" >/dev/null \
  || fail "the probes: $result; $(cat "$SANDBOX/clients.err")"
pass "GET /capabilities answered in $(jq .median_ms <<<"$result") ms (median of 20)"
wait_for "$WAIT_LIMIT" clients_held \
  || fail "the clients did not get their connections: $(service_sockets) sockets; $(cat "$SANDBOX/clients.err")"
pass "the service holds $(service_sockets) connections"

settings=$(jq -nc --arg uid $CH --arg uri "$clip" '{uid: $uid, live: false, packetizer: "x",
  in: [{uri: $uri}], out: [{type: "rtmp"}], pipes: [{name: "main", vbitrate: 1000000, dvr: false}]}')
start_channel "$settings" 1 looping
[ "$API_STATUS" = 200 ] && [ "$(jq -r .started <<<"$API_BODY")" = true ] || fail "start: $API_STATUS $API_BODY"
pids=$(jq -c .pidList <<<"$API_BODY")
for pid in $(jq -r '.[]' <<<"$pids"); do
  [ "$(cut -d ' ' -f 1 <<<"$(command_of "$pid")")" = ffmpeg ] || fail "child $pid does not run FFmpeg"
done
# The clients still hold their connections now that the start is answered.
# Every 10 s the server cuts them all at its deadline and takes them back as
# they come again, which on a loaded machine leaves it with far fewer for a
# few seconds: the count is waited for, not read once.
kill -0 "$CLIENTS" 2>/dev/null || fail "the clients were gone before the start was answered: $(cat "$SANDBOX/clients.err")"
wait_for "$WAIT_LIMIT" clients_held \
  || fail "the clients lost their connections: $(service_sockets) sockets, $sockets_before before; $(cat "$SANDBOX/clients.err")"
pass "a channel start starts its children meanwhile: $pids"

kill -TERM "$CLIENTS" 2>/dev/null || true
wait "$CLIENTS" || fail "the clients failed: $(cat "$SANDBOX/clients.err")"

# The clients' connections close with them, and those the deadline cut.
wait_for "$WAIT_LIMIT" clients_gone \
  || fail "the service holds $(service_sockets) sockets, $sockets_before before the clients"
pass "no connection is left open"

kill_pids $(jq -r '.[]' <<<"$pids")
kill "$SERVICE_PID"
stop_srs
