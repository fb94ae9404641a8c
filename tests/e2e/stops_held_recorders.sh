#!/usr/bin/env bash
# Stops while DVR recorders cannot act on their SIGINT, as when their input
# has gone quiet: twenty recorders held with SIGSTOP, then 12 POST
# /pipes/stopall and 18 POST /pipes/stop, among which the twenty are dealt
# (two of them name two), all at once: more stops than the quick routes have
# workers, each waiting out a grace, and no more than the stop routes have
# (a stop taken once another has ended its recorder would find it gone). Meanwhile GET /capabilities answers as
# on an idle service (median within 100 ms, none over 1 s); every
# /pipes/stop is answered within 6 s, one grace for the recorders it names;
# the twenty are killed at the end of their grace and collected, all gone
# within 6 s, and no zombie is left.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

RECORDERS=20
STOPS=18
STOP_ALLS=12
install_srs
write_settings
start_service
wait_service_http
wait_port 1915 || fail "media server not up"

# The channel's input, which its start probes; its recorders read the media
# server's second port, where nobody publishes. One recorded output each.
send_ts_udp 239.1.1.1 5000 1
sender=$SENDER_PID
settings=$(jq -nc --argjson n $RECORDERS '{uid: "held", live: false, packetizer: "x",
  in: [{uri: "udp://239.1.1.1:5000"}], out: [range($n) | {type: "rtmp"}],
  pipes: [range($n) | {name: "main\(.)", vbitrate: 1000000, dvr: true}]}')
start_channel "$settings" $RECORDERS onlyDVR
[ "$API_STATUS" = 200 ] && [ "$(jq -r .started <<<"$API_BODY")" = true ] || fail "start of held: $API_STATUS $API_BODY"
recorders=($(jq -r '.dvrPids[]' <<<"$API_BODY"))
[ ${#recorders[@]} = $RECORDERS ] || fail "recorders: ${recorders[*]}"

# Each recorder has set up its handling of SIGINT once it has connected to
# the media server; held with SIGSTOP, it cannot act on its SIGINT.
for pid in "${recorders[@]}"; do
  wait_for "$WAIT_LIMIT" has_socket "$pid" || fail "recorder $pid has not connected: $(command_of "$pid")"
  kill -STOP "$pid"
  wait_for "$WAIT_LIMIT" held "$pid" || fail "recorder $pid is not held"
done
pass "$RECORDERS recorders held with SIGSTOP: ${recorders[*]}"

pids=$(IFS=,; echo "${recorders[*]}")
result=$(/usr/bin/python3 "$HARNESS_DIR/stopsprobes.py" --port "$FLASK_PORT" --recorders "$pids" \
  --stops $STOPS --stop-alls $STOP_ALLS --idle-probes 10 --wait 120 2> "$SANDBOX/stops.err") \
  || fail "the stops' tool failed: $(cat "$SANDBOX/stops.err")"
echo "$result" > "$SANDBOX/stops.json"
# What a failure shows: the result without the lists of probe times.
brief=$(jq -c 'del(.idle_ms, .idle_unrouted_ms, .probe_ms, .unrouted_ms)' <<<"$result")

# The probes through the stops take no more than an idle service's.
read -r median slowest unrouted_median unrouted_slowest < <(jq -r \
  '"\(.probe_median_ms) \(.probe_max_ms) \(.unrouted_median_ms) \(.unrouted_max_ms)"' <<<"$result")
answered_quickly "$median" "$slowest" "$unrouted_median" "$unrouted_slowest" \
  || fail "through the stops GET /capabilities took $median ms (median), $slowest ms at most (unrouted: $unrouted_median, $unrouted_slowest): $brief"
pass "through $STOP_ALLS stop-alls and $STOPS stops GET /capabilities answered in $median ms (median of $(jq '.probe_ms | length' <<<"$result"); slowest $slowest ms; unrouted beside $unrouted_median / $unrouted_slowest ms; idle $(jq '.idle_ms | sort | .[length / 2 | floor]' <<<"$result") ms)"

jq -e --argjson n $STOP_ALLS --argjson k $STOPS \
  '.failures == [] and .stopall_statuses == {"200": $n} and .stop_statuses == {"200": $k}' \
  <<<"$result" >/dev/null || fail "the stops' answers: $brief"
jq -e 'all(.stop_answers[]; (.answer | fromjson) as $a | ($a.stopped | sort) == (.pids | sort) and $a.notFound == [])' \
  <<<"$result" >/dev/null || fail "a /pipes/stop does not name its recorders as stopped: $brief"
jq -e '.probe_ms | length >= 5' <<<"$result" >/dev/null || fail "too few probes through the stops: $brief"

# One grace for the recorders of each stop, then their kills: within 6 s of
# the release, or as much later as the machine was slow at that moment.
read -r stop_s all_dead < <(jq -r '"\(.stop_max_s) \(.all_dead_s)"' <<<"$result")
awk -v t="$stop_s" -v d="$all_dead" -v us="$unrouted_slowest" 'BEGIN {
  b = 6 + us / 1000; exit !(t != "null" && d != "null" && t < b && d < b) }' \
  || fail "the stops answered after $stop_s s, the recorders all gone after $all_dead s: $brief"
pass "the $STOPS /pipes/stop of $RECORDERS held recorders answered after $stop_s s at most (stop-alls: $(jq .stopall_max_s <<<"$result") s at most); all gone after $all_dead s"

# Nothing of the recorders is left: each was killed, and collected before the
# stops answered.
jq -e '.zombies == []' <<<"$result" >/dev/null || fail "zombies once the stops answered: $brief"
for pid in "${recorders[@]}"; do [ ! -d "/proc/$pid" ] || fail "recorder $pid is still there: $(cat "/proc/$pid/status")"; done
grep -q "Matando todos os PIDs" "$(service_log)" || fail "the stop-alls were not logged"
pass "no recorder and no zombie left"

kill_pids "$sender"
kill "$SERVICE_PID"
stop_srs
