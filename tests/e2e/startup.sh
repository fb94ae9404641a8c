#!/usr/bin/env bash
# The real service starts in its own namespaces: its log line by line, its
# folders and threads, its control module over HTTP; a missing settings key
# stops it before any thread, a missing control module right after the
# settings are read, a control module that cannot listen before any child.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
enter_sandbox "$@"

install_srs chan1
write_settings
FAKE_GPUS=2 start_service
wait_service_http
wait_for "$WAIT_LIMIT" grep -q "Lista de threads ativas" "$(service_log)" || fail "start-up did not finish"
sleep 0.5
log=$(service_log)

# Every message twice: the bare line, then the default layout's line.
total=$(wc -l < "$log")
[ $((total % 2)) -eq 0 ] || fail "odd number of log lines"
awk 'NR % 2 == 1 { bare = $0; next }
     { n = length(bare); if (substr($0, length($0) - n + 1) != bare || $0 !~ / DEBUG Rotating Log: /) { print "pair " NR ": " bare " / " $0; bad = 1 } }
     END { exit bad }' "$log" || fail "a message is not written twice"
pass "every message stands twice"

mapfile -t lines < <(bare_lines | grep -v '^Iniciando Server SRS$')
mem=$(bare_lines | sed -n 's/^mem.available: //p')
[ -n "$mem" ] || fail "no mem.available line"
fifo=$(( (mem - 5000000000) / (4 * 188) ))
if [ $fifo -gt 1000000 ]; then fifo_lines=("fifoSize: $fifo" "fifoSize: 1000000")
elif [ $fifo -lt 0 ]; then fifo_lines=("fifoSize: $fifo" "fifoSize: 50000")
else fifo_lines=("fifoSize: $fifo"); fi

expected=(
  "Iniciando VUM-DAK" "path Log: $SANDBOX/logs/" "Size Log: 10000000" "Transcoder: CPU" "localAddr: 127.0.0.1"
  "Quiet Mode: False" "Flask Port: $FLASK_PORT" "srs RTMP: 1915" "srs HTTP: $HTTP_PORT" "path SRS: $SANDBOX/srs"
  "time Bitrate: 10" "time Join: 1" "channelsPerUnit: 4" "mem.available: $mem" "${fifo_lines[@]}"
  "DVR segment: 2" "Disk Free Limit: 1" "Disk Usage DVR: 100000" "Backup Local: True" "Backup Externo: False"
  "Type Externo: ['ftp']" "FTP conf" "SFTP conf"
  "Iniciando diretórios." "Criando Diretório: probes" "Criando Diretório: pids" "Criando Diretório: DVR"
  "Iniciando thread de monitoramento de bitrate." "Iniciando thread de monitoramento de threads."
  "Iniciando thread de monitoramento de uso de disco (DVR).")
for i in "${!expected[@]}"; do
  [ "${lines[$i]}" = "${expected[$i]}" ] || fail "log line $i: '${lines[$i]}' != '${expected[$i]}'"
done
n=${#expected[@]}
count=${lines[$n]#Número de threads ativas: }
[ "${lines[$n+1]}" = "Lista de threads ativas: " ] || fail "no thread list header"
listing=${lines[$n+2]}
listed=$(grep -o '(' <<<"$listing" | wc -l)
[ "$count" = "$listed" ] || fail "thread count $count does not match the listing $listing"
case "$listing" in
  "[(MainThread, started), (Flask, started), "*"(monitoringBitrate, started), (monitoringZombies, started), (monitoringDisk, started)]") ;;
  *) fail "unexpected thread listing: $listing" ;;
esac
[ "$count" -ge 5 ] || fail "too few live threads: $count"
[ ${#lines[@]} -eq $((n + 3)) ] || fail "extra log lines: ${lines[*]:$((n+3))}"
bare_lines | grep -qx "Iniciando Server SRS" || fail "SRS thread did not log"
! grep -q secret "$log" || fail "an upload password reached the log"
pass "log matches line for line"

for d in probes pids DVR; do [ -d "$SERVICE_DIR/$d" ] || fail "folder $d missing"; done
[ ! -e "$SERVICE_DIR/gpus.txt" ] || fail "gpus.txt left behind"
pass "folders made, gpus.txt removed"

# The threads really run in the process.
for t in Flask monitoringBitra monitoringZombi monitoringDisk; do
  grep -qx "$t" /proc/$SERVICE_PID/task/*/comm || fail "thread $t not running"
done
pass "service threads run"

# The transfer library and its TLS and Kerberos libraries come with the
# first upload, not with the service.
! grep -q 'libcurl' /proc/$SERVICE_PID/maps || fail "libcurl loaded without an upload"
pass "no transfer library before an upload"

api GET /capabilities; caps=$API_BODY
[ "$API_STATUS" = 200 ] || fail "capabilities answered $API_STATUS"
[ "$(jq -c .devices.vencoders <<<"$caps")" = '[null,"nvenc.0","nvenc.1"]' ] || fail "GPU table: $caps"
[ "$(jq -c .codecs.acodecs <<<"$caps")" = '[null,"mp4a.40.2","mp4a.67","mp4a.40.4","mp4a.40.1","mp4a.40.29","mp4a.40.34","mp4a.40.5"]' ] || fail "codec table: $caps"
[ "$(jq -c .devices.aencoders <<<"$caps")" = '[null,"aac"]' ] || fail "encoder table: $caps"
api GET /channels; body=$API_BODY
[ "$API_STATUS" = 200 ] && [ "$body" = "[]" ] || fail "channels: $API_STATUS $body"
api GET /channels/nope; [ "$API_STATUS" = 404 ] || fail "unknown channel answered $API_STATUS"
api POST /channels/start '{"settings": 5'; [ "$API_STATUS" = 400 ] || fail "bad JSON answered $API_STATUS"
pass "control module answers over HTTP"
kill "$SERVICE_PID"; wait "$SERVICE_PID" 2>/dev/null || true
stop_srs

# A missing key stops the service before any thread.
rm -f "$SANDBOX"/logs/*
write_settings timeJoin=DELETE
rc=0; (cd "$SERVICE_DIR" && timeout 20 "$MODULE_DIR/vum-dak" 2> "$SANDBOX/err") || rc=$?
[ $rc -ne 0 ] || fail "service ran without timeJoin"
grep -q "timeJoin" "$SANDBOX/err" || fail "no clear error for the missing key: $(cat "$SANDBOX/err")"
last=$(bare_lines | tail -1)
[ "$last" = "time Bitrate: 10" ] || fail "log after a missing key ends with '$last'"
! bare_lines | grep -q "Iniciando diretórios." || fail "start-up went on after a missing key"
pass "a missing key stops the service at that key"

# Without the control module the service stops right after the settings.
rm -f "$SANDBOX"/logs/*
rm -rf "$SERVICE_DIR"/{probes,pids,DVR}
write_settings
mkdir "$SANDBOX/modules"
cp -a "$MODULE_DIR"/. "$SANDBOX/modules/"
rm "$SANDBOX/modules/pelk.vum.dak.api.so"
rc=0; (cd "$SERVICE_DIR" && timeout 20 "$SANDBOX/modules/vum-dak" 2> "$SANDBOX/err") || rc=$?
[ $rc -ne 0 ] || fail "service ran without its control module"
grep -q "pelk.vum.dak.api" "$SANDBOX/err" || fail "no clear error for the missing module: $(cat "$SANDBOX/err")"
[ "$(bare_lines | tail -1)" = "SFTP conf" ] || fail "log after a missing module ends with '$(bare_lines | tail -1)'"
[ ! -e "$SERVICE_DIR/probes" ] || fail "folders created without a control module"
pass "a missing control module stops the service after the settings"

# A control module that cannot listen, its port taken or no port at all, is
# missing too: the service logs why and ends before any child or folder.
/usr/bin/python3 -c "
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the earlier runs' closed connections
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen()
print('listening', flush=True)
time.sleep(300)" "$FLASK_PORT" > "$SANDBOX/holder.out" &
HOLDER=$!
wait_for "$WAIT_LIMIT" grep -q listening "$SANDBOX/holder.out" || fail "the port holder did not listen"
for port in taken 70000; do
  rm -f "$SANDBOX"/logs/*
  if [ $port = taken ]; then write_settings; else write_settings flaskPORT=$port; fi
  rc=0; (cd "$SERVICE_DIR" && timeout 60 "$MODULE_DIR/vum-dak" 2> "$SANDBOX/err") || rc=$?
  [ $rc -ne 0 ] && [ $rc -ne 124 ] || fail "port $port: the service ran on (status $rc)"
  grep -q "control module does not serve" "$SANDBOX/err" || fail "port $port: no clear error: $(cat "$SANDBOX/err")"
  bare_lines | grep -q "^ERRO: Flask: control module cannot listen on 127.0.0.1:" \
    || fail "port $port: the log does not say why: $(bare_lines | tail -3)"
  ! bare_lines | grep -qx "Iniciando Server SRS" || fail "port $port: the media server was started"
  ! bare_lines | grep -q "Lista de threads ativas" || fail "port $port: start-up went on"
  [ ! -e "$SERVICE_DIR/probes" ] || fail "port $port: folders created without a control module"
done
kill "$HOLDER"
pass "a control module that cannot listen stops the service, with its reason in the log"
