#!/usr/bin/env bash
# A stop that comes while a recorded output is being handed over from the
# recorder of an earlier publisher to one of a new session ends the hand-over
# with everything else it stops. Channels that are not live (no watchdog),
# segments of 4 s. Each round: the channel is started, its publisher stopped
# by id (its recorder stays, idle), and the same start sent again; the moment
# GET /channels/<uid> names the new publisher, a stop is sent:
# 1. An audio-only channel whose output goes to the multicast group: its
#    earlier recorder reads the group, so it closes its segment only at the
#    new publisher's first packet, seconds later. The stop is POST
#    /pipes/stopall, or POST /pipes/stop of the entry's pidList and dvrPids
#    as they are at that moment. Its input is a stream published to the
#    media server: a live UDP input costs each start two probes of 5 s and
#    the publisher 5 s more before its first packet, longer than a stop's
#    grace.
# 2. A recorded relay to the media server, stopped by POST /pipes/stop of
#    pidList and dvrPids: the earlier recorder's connection is ended by the
#    start, and the hand-over lasts as long as it takes to close its segment.
# Once the stop and the start have both answered, no recorder of the output
# runs (the new session's included), the start's answer names no recorder
# that never ran, the earlier recorder has ended, no segment is left empty,
# and when the stop answered within the grace (the earlier recorder closed
# its segment itself) the earlier recorder's segments decode clean.
# A relay round whose new recorder had started before the stop was sent and
# that the entry did not name yet is told and not counted: a stop of a
# publisher keeps its recorder. The group is the same for every udp output:
# those rounds run one after another (the stop-alls alone, as they stop
# every child), the relays beside the stops.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

# Rounds of each udp case (one after another, some 25 s each: two starts,
# each probing its input, and the recorder's analysis of the group) and
# relays (side by side). The udp stop always comes seconds before the
# earlier recorder can close; the relays' comes within the few tenths of a
# second their hand-over lasts, so they are the ones repeated.
ROUNDS=${ROUNDS:-1}
RELAYS=${RELAYS:-3}

# Every ffmpeg the service starts goes through a shim that notes when and
# with which id and arguments it ran, then becomes the real ffmpeg (same
# process, same argument list): a recorder id in an answer can then be told
# from one that never ran, however briefly it lived.
SPAWNS="$SANDBOX/spawns"
: > "$SPAWNS"
mkdir -p "$SANDBOX/bin"
cat > "$SANDBOX/bin/ffmpeg" <<EOF
#!/bin/bash
printf '%s %s %s\n' "\$EPOCHREALTIME" "\$\$" "\$*" >> "$SPAWNS"
exec -a ffmpeg "$(command -v ffmpeg)" "\$@"
EOF
chmod +x "$SANDBOX/bin/ffmpeg"

install_srs
write_settings DVRsegment=4
PATH="$SANDBOX/bin:$PATH" start_service
wait_service_http
wait_port 1915 || fail "media server not up"
send_ts_udp 239.1.1.1 5000 1
sender=$SENDER_PID
publish_rtmp rtmp://127.0.0.1:1925/src/main
publisher_of_input=$PUBLISHER_PID

pattern() { echo "DVR/$1/main/%Y%m%d-%H%M%S.mp4"; }
# spawned_recorders <uid>: the ids of every recorder of the output that ran.
spawned_recorders() { awk -v t="$(pattern "$1")" '$NF == t { print $2 }' "$SPAWNS"; }
# spawned_at <pid>: when it ran, as $EPOCHREALTIME gives it.
spawned_at() { awk -v p="$1" '$2 == p { t = $1 } END { print t }' "$SPAWNS"; }
ids() { tr '\n' ' ' | sed 's/ $//'; }

# raw_http <method> <path> [json body]: one request over bash's own TCP
# connection, no program started, so that a loop of them follows the entry
# closely; sets RAW_STATUS and RAW_BODY.
raw_http() {
  local body=${3:-} response fd
  RAW_STATUS="" RAW_BODY=""
  exec {fd}<>"/dev/tcp/127.0.0.1/$FLASK_PORT" || return 0
  printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s' \
    "$1" "$2" "${#body}" "$body" >&$fd
  IFS= read -r -d '' -u $fd response || true
  exec {fd}>&-
  [[ $response =~ ^HTTP/1\.[01]\ ([0-9]+) ]] && RAW_STATUS=${BASH_REMATCH[1]}
  RAW_BODY=${response#*$'\r\n\r\n'}
}
# pause: 20 ms without starting a program (a read that nothing answers).
exec {PAUSE_FD}<> <(:)
pause() { read -r -t 0.02 -u "$PAUSE_FD" _ || true; }
# list_of <key>: LIST holds the ids of that list of RAW_BODY, joined by
# commas, as the service wrote them.
list_of() {
  [[ $RAW_BODY =~ \"$1\":[[:space:]]*\[([0-9,[:space:]]*)\] ]] || return 1
  LIST=${BASH_REMATCH[1]//[[:space:]]/}
}

audio_udp() {  # audio_udp <uid>: an audio-only output to the group, recorded.
  jq -nc --arg uid "$1" '{uid: $uid, live: false, packetizer: "x", in: [{uri: "rtmp://127.0.0.1:1925/src/main"}],
    out: [{type: "udp"}], pipes: [{name: "main", vbitrate: 0, abitrate: 64000, dvr: true,
      encode: {abitrate: 64000, acodec: "mp4a.40.2", aquality: "cbr"}}]}'
}

# round <uid> <udp|relay> <stopall|stop>: one round as the header tells;
# prints what it found, fails (its subshell) on a flaw.
round() {
  local uid=$1 kind=$2 how=$3 settings typeRun flaws=0 old earlier publisher mark began end named=""
  flaw() { echo "FAIL: $*" >&2; flaws=$((flaws + 1)); }
  if [ "$kind" = udp ]; then settings=$(audio_udp "$uid") typeRun=audioonly
  else settings=$(recorded_relay "$uid" false) typeRun=packetizing; fi

  start_channel "$settings" 1 $typeRun
  [ "$API_STATUS" = 200 ] && [ "$(jq -r .started <<<"$API_BODY")" = true ] || fail "$uid: first start: $API_STATUS $API_BODY"
  publisher=$(jq '.pidList[-1]' <<<"$API_BODY")
  earlier=$(jq '.dvrPids[-1]' <<<"$API_BODY")
  wait_for "$WAIT_LIMIT" recording "$uid" || fail "$uid: recorder $earlier records nothing"
  sleep 1
  api POST /pipes/stop "{\"pids\": [$publisher]}"
  [ "$API_STATUS" = 200 ] && all_ended "$publisher" || fail "$uid: the stop of publisher $publisher: $API_STATUS $API_BODY"
  [ "$(live_recorders "$uid")" = "$earlier" ] || fail "$uid: the recorders '$(live_recorders "$uid")' once publisher $publisher ended"
  mark=$(newest "$uid")

  raw_http GET "/channels/$uid"
  [ "$RAW_STATUS" = 200 ] && list_of pidList || fail "$uid: GET /channels/$uid: $RAW_STATUS $RAW_BODY"
  old=$LIST

  (start_channel "$settings" 1 $typeRun; echo "$API_STATUS $API_BODY") > "$SANDBOX/$uid.start" &
  local starting=$! found=no pids dvr
  end=$((SECONDS + WAIT_LIMIT))
  while [ $SECONDS -lt $end ] && kill -0 $starting 2>/dev/null; do
    raw_http GET "/channels/$uid"
    if [ "$RAW_STATUS" = 200 ] && list_of pidList && [ "$LIST" != "$old" ]; then
      found=yes
      break
    fi
    pause
  done
  [ $found = yes ] || { wait $starting || true; fail "$uid: the entry never named a new publisher: $(cat "$SANDBOX/$uid.start")"; }
  pids=$LIST
  list_of dvrPids || fail "$uid: the entry has no dvrPids: $RAW_BODY"
  dvr=$LIST
  began=$EPOCHREALTIME
  if [ "$how" = stopall ]; then
    raw_http POST /pipes/stopall
    named="every child"
  else
    named="[$pids${pids:+${dvr:+,}}$dvr]"
    raw_http POST /pipes/stop "{\"pids\": $named}"
  fi
  local stop_status=$RAW_STATUS stop_body=$RAW_BODY stop_took fresh
  stop_took=$(since "$began")
  fresh=$(jq -r --argjson old "[$old]" '. - $old | .[]' <<<"[$pids]" | ids)
  wait $starting || true
  local start_status start_body answered_at
  answered_at=$(since "$began")
  read -r start_status start_body < "$SANDBOX/$uid.start"
  local running
  running=$(live_recorders "$uid")

  # The new session's recorders that ran, and whether each ran before the
  # stop was sent: one that did and that the stop does not name is kept by
  # design (a stop of a publisher keeps its recorder).
  local spawned newer=() before_stop=() rec
  spawned=$(spawned_recorders "$uid" | grep -vx "$earlier" || true)
  for rec in $spawned; do
    newer+=("$rec")
    below "$(spawned_at "$rec")" "$began" && before_stop+=("$rec")
  done
  local missed=no
  if [ "$how" = stop ]; then
    for rec in ${before_stop[@]+"${before_stop[@]}"}; do
      jq -e --argjson r "$rec" 'index($r)' <<<"$named" >/dev/null || missed=$rec
    done
  fi
  local story="stop ($named) sent as the entry named the new publisher $fresh, answered $stop_status after $stop_took s: $stop_body; the start answered $start_status after $answered_at s: $start_body; the earlier recorder $earlier; the new session's recorders that ran: ${newer[*]:-none}"
  if [ "$missed" != no ]; then
    echo "$uid ($kind, $how): the hand-over was over before the stop: recorder $missed had started, and the entry did not name it yet; not counted. $story"
    touch "$SANDBOX/missed.$uid"
    kill_pids $running
    return 0
  fi

  # A udp stop comes while the earlier recorder still runs. A relay's may
  # come once that recorder has closed by itself and before the zombie
  # report forgets it: it then stops the other children it names and
  # answers 500 naming that recorder.
  if [ "$stop_status" != 200 ]; then
    if [ "$kind" = relay ] && [ "$stop_status" = 500 ] && [ "$(jq -r .error <<<"$stop_body")" = "no process with id $earlier" ]; then
      :
    else
      flaw "$uid ($kind, $how): $story"
    fi
  fi
  [ -z "$running" ] \
    || flaw "$uid ($kind, $how): recorder(s) $running still run once the stop and the start have answered (publisher $fresh $(all_ended $fresh && echo ended || echo "still runs")); $story"
  all_ended "$earlier" || flaw "$uid ($kind, $how): the earlier recorder $earlier still runs; $story"
  # Every recorder the start's answer names has run.
  for rec in $(jq -r '.dvrPids[]?' <<<"$start_body" 2>/dev/null); do
    [ "$rec" = "$earlier" ] || spawned_recorders "$uid" | grep -qx "$rec" \
      || flaw "$uid ($kind, $how): the start's answer names recorder $rec, which never ran; $story"
  done
  local empty seg errors sizes
  sizes=$(cd "$(folder "$uid")" && stat -c '%n %s' -- *.mp4 2>/dev/null | paste -sd, - || true)
  empty=$(find "$(folder "$uid")" -name '*.mp4' -size 0 -printf '%f ' 2>/dev/null)
  [ -z "$empty" ] || flaw "$uid ($kind, $how): empty segments $empty(all: $sizes); $story"
  # A stop kills a recorder still running at the end of its grace (5 s):
  # within it, the earlier recorder closed its segments itself.
  local lost=""
  for seg in $(segments "$uid" | awk -v t="$mark" '$0 <= t'); do
    errors=$(decode_errors "$(folder "$uid")/$seg")
    [ -z "$errors" ] && continue
    if below "$stop_took" 5; then
      flaw "$uid ($kind, $how): the earlier recorder $earlier's $seg does not decode clean, the stop answered in $stop_took s: $errors (all: $sizes)"
    else
      lost+=" $seg"
    fi
  done
  [ -z "$lost" ] || sizes+="; lost to the grace's end:$lost"
  kill_pids $running
  [ $flaws = 0 ] || return 1
  echo "ok: $uid ($kind, $how): the stop answered $stop_status in $stop_took s, the start $start_status at $answered_at s; no recorder runs (the new session's that ran: ${newer[*]:-none}); segments: $sizes"
}

# one_by_one <kind> <how> <uid…>: the rounds one after another, each
# whatever the one before found; fails once all are done if one failed.
one_by_one() {
  local kind=$1 how=$2 failed=0 uid
  shift 2
  for uid in "$@"; do round "$uid" "$kind" "$how" || failed=$((failed + 1)); done
  [ $failed = 0 ] || { echo "FAIL: $failed of $# rounds ($kind, $how) went wrong" >&2; return 1; }
}

uids() { seq -f "$1%g" "$2"; }
# settle <what>: join_beside, with its failure kept for the end: each
# phase's figures are worth seeing whatever the one before found.
FAILED=()
settle() { wait_beside || FAILED+=("$1"); }

# The stop-alls alone: they stop whatever runs.
beside one_by_one udp stopall $(uids udpall "$ROUNDS")
settle "a stop-all that met a hand-over left a recorder behind"

beside one_by_one udp stop $(uids udpstop "$ROUNDS")
for uid in $(uids relay "$RELAYS"); do beside round "$uid" relay stop; done
settle "a stop that met a hand-over left a recorder behind"

# Nothing started later either.
sleep 2
late=""
for uid in $(uids udpall "$ROUNDS") $(uids udpstop "$ROUNDS") $(uids relay "$RELAYS"); do
  [ -z "$(live_recorders "$uid")" ] || late+=" $uid: $(live_recorders "$uid");"
done
[ -z "$late" ] || FAILED+=("recorders run 2 s after their rounds:$late")
[ ${#FAILED[@]} = 0 ] || fail "$(printf '%s; ' "${FAILED[@]}")"
missed=$(find "$SANDBOX" -maxdepth 1 -name 'missed.*' | wc -l)
pass "no recorder runs after a stop that met its hand-over ($missed of the rounds came after theirs and were not counted)"

kill_pids "$sender" "$publisher_of_input"
kill "$SERVICE_PID"
stop_srs
