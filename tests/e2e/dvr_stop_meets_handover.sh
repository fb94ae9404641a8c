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
#    In the held rounds the earlier recorder is held with SIGSTOP from before
#    the restart until the stop has taken its ids: the hand-over cannot end
#    before the stop comes, so the stop surely lands inside the start's
#    window, and the recorder, released, closes its segment itself.
# A stop sent before the start answered must end whatever the restart
# started: once both have answered, no recorder of the output runs (the new
# session's included) and the new publisher has ended; the earlier recorder
# has ended and, when the stop names it, is answered as stopped (200, its id
# in the answer; a stop-all answers 200); every recorder that the start's
# answer names is one the service started (the kernel's accounting of the
# sandbox's processes tells, however briefly it ran; where the system
# refuses accounting, only the named recorders still running are checked);
# no segment is left empty; and the earlier recorder's segments decode clean
# when it closed them itself (the stop answered within a recorder's grace,
# or the accounting shows it was not killed).
# Whether the start had answered before the stop was sent is read from the
# start's own connection (its answer waits there once written), not from a
# clock; whether it was over before the stop took its ids, from the service's
# log (it logs the end of a start's hand-over window, and each id a stop
# takes, under one lock). A round whose start answered first, before the stop
# was sent or before the entry was seen to name the new publisher, or was
# over before the stop took its ids, is an ordinary stop after a start (a
# stop of a publisher then keeps its recorder): it is counted apart and not
# judged; the test fails unless at least one udp round and one relay round
# were judged. The group is the same for every udp output:
# those rounds run one after another (the stop-alls alone, as they stop
# every child), the relays beside the stops.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

# Rounds of each udp case (one after another, some 25 s each: two starts,
# each probing its input, and the recorder's analysis of the group) and
# relays (side by side). The udp stop always comes seconds before the
# earlier recorder can close and before the start answers; a relay's start
# may answer moments after its publisher shows in the entry, before a stop
# can be sent, so they are the ones repeated; a held relay round (HELD) is
# judged whatever the machine's pace.
ROUNDS=${ROUNDS:-1}
RELAYS=${RELAYS:-3}
HELD=${HELD:-1}

if start_accounting; then
  ACCOUNTED=yes
else
  ACCOUNTED=no
  echo "process accounting is refused here: of the recorders a start's answer names, only those still running are checked"
fi

serve_test_stream
sender=$SENDER_PID
publish_rtmp rtmp://127.0.0.1:1925/src/main
publisher_of_input=$PUBLISHER_PID

pattern() { echo "DVR/$1/main/%Y%m%d-%H%M%S.mp4"; }
# window_over_before <uid> <id>: the service closed the start's hand-over
# window (it logs that under the lock a stop takes its ids under) before the
# stop took that id: the stop came once the start was over, however late its
# answer reached this script.
window_over_before() {
  bare_lines | awk -v w="DVR: $(pattern "$1"): the start that handed it over is over" -v s="Matando o PID: $2" \
    'index($0, w) == 1 && !wl { wl = NR } $0 == s { sl = NR } END { exit !(wl && sl && wl < sl) }'
}
# window_closed_after_flow <uid>: the window of the restart closed once its
# flow was over (the entry the flow logs last, "DICT: ", came for both starts
# before it): a window that closed at the hand-over's end would let a stop
# sent before the answer miss what the start started.
window_closed_after_flow() {
  bare_lines | awk -v w="DVR: $(pattern "$1"): the start that handed it over is over" -v u="'uid': '$1'" \
    'index($0, w) == 1 { exit !(dicts >= 2) } index($0, "([") == 1 && index($0, u) { dicts++ } END { }'
}
ids() { tr '\n' ' ' | sed 's/ $//'; }

# HTTP over bash's own TCP connections, no program started, so that a loop
# of requests follows the entry closely.
# raw_send <fd variable> <method> <path> [json body]: opens a connection and
# sends one request on it; the variable holds the connection.
raw_send() {
  local -n conn=$1
  local body=${4:-}
  exec {conn}<>"/dev/tcp/127.0.0.1/$FLASK_PORT" || return 1
  printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s' \
    "$2" "$3" "${#body}" "$body" >&"$conn"
}
# raw_answered <fd>: the answer has come (the service has written it, or
# closed the connection); reads nothing.
raw_answered() { read -r -t 0 -u "$1" _ 2>/dev/null; }
# raw_receive <fd>: reads the answer to its end and closes the connection;
# sets RAW_STATUS and RAW_BODY.
raw_receive() {
  local fd=$1 response=""
  IFS= read -r -d '' -t "$WAIT_LIMIT" -u "$fd" response || true
  exec {fd}>&-
  RAW_STATUS="" RAW_BODY=${response#*$'\r\n\r\n'}
  [[ $response =~ ^HTTP/1\.[01]\ ([0-9]+) ]] && RAW_STATUS=${BASH_REMATCH[1]}
  return 0
}
# raw_http <method> <path> [json body]: one request and its answer.
raw_http() {
  local fd
  RAW_STATUS="" RAW_BODY=""
  raw_send fd "$@" || return 0
  raw_receive "$fd"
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

# ran_as_recorder <uid> <pid>: the service started that process, and while
# it runs it records the channel's output.
ran_as_recorder() {
  if [ -d "/proc/$2" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$2/status" 2>/dev/null; then
    [ "$(tr '\0' '\n' < "/proc/$2/cmdline" 2>/dev/null | tail -1)" = "$(pattern "$1")" ] || return 1
  fi
  [ $ACCOUNTED = no ] || child_of "$SERVICE_PID" "$2"
}
# ended_unkilled <pid>: the accounting shows that this child of the service
# has ended, and not by SIGKILL (a stop's kill at the end of a grace).
ended_unkilled() { ended_children "$SERVICE_PID" | awk -v p="$1" '$1 == p && $2 != 9 { e = 1 } END { exit !e }'; }

audio_udp() {  # audio_udp <uid>: an audio-only output to the group, recorded.
  jq -nc --arg uid "$1" '{uid: $uid, live: false, packetizer: "x", in: [{uri: "rtmp://127.0.0.1:1925/src/main"}],
    out: [{type: "udp"}], pipes: [{name: "main", vbitrate: 0, abitrate: 64000, dvr: true,
      encode: {abitrate: 64000, acodec: "mp4a.40.2", aquality: "cbr"}}]}'
}

# round <uid> <udp|relay> <stopall|stop> [held]: one round as the header
# tells; prints what it found, fails (its subshell) on a flaw.
round() {
  local uid=$1 kind=$2 how=$3 hold=${4:-} settings typeRun flaws=0 old earlier publisher mark began="" end named="" start_fd
  flaw() { echo "FAIL: $*" >&2; flaws=$((flaws + 1)); }
  if [ "$kind" = udp ]; then settings=$(audio_udp "$uid") typeRun=audioonly
  else settings=$(recorded_relay "$uid" false) typeRun=packetizing; fi
  local body="{\"settings\": $settings, \"numberOfPipes\": 1, \"typeRun\": \"$typeRun\"}"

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
  if [ -n "$hold" ]; then
    kill -STOP "$earlier"
    wait_for "$WAIT_LIMIT" held "$earlier" || fail "$uid: recorder $earlier is not held"
  fi

  raw_http GET "/channels/$uid"
  [ "$RAW_STATUS" = 200 ] && list_of pidList || fail "$uid: GET /channels/$uid: $RAW_STATUS $RAW_BODY"
  old=$LIST

  # The start again, on a connection of its own, and the entry read until it
  # names the new publisher or the start has answered.
  raw_send start_fd POST /channels/start "$body" || fail "$uid: the control module takes no connection"
  local found=no answered_first=no pids="" dvr=""
  end=$((SECONDS + WAIT_LIMIT))
  while [ $SECONDS -lt $end ]; do
    if raw_answered "$start_fd"; then answered_first=yes; break; fi
    raw_http GET "/channels/$uid"
    if [ "$RAW_STATUS" = 200 ] && list_of pidList && [ "$LIST" != "$old" ]; then
      found=yes
      break
    fi
    pause
  done
  [ $found = yes ] || [ $answered_first = yes ] \
    || fail "$uid: within $WAIT_LIMIT s the start neither answered nor had the entry name a new publisher"
  if [ $found = yes ]; then
    pids=$LIST
    list_of dvrPids || fail "$uid: the entry has no dvrPids: $RAW_BODY"
    dvr=$LIST
    # The last look at the start's connection, right before the stop.
    ! raw_answered "$start_fd" || answered_first=yes
  fi
  local stop_status="" stop_body="" stop_took=""
  if [ $answered_first = no ]; then
    began=$(now)
    if [ "$how" = stopall ]; then
      raw_http POST /pipes/stopall
      named="every child"
    else
      named="[$pids${pids:+${dvr:+,}}$dvr]"
      local stop_fd
      RAW_STATUS="" RAW_BODY=""
      if raw_send stop_fd POST /pipes/stop "{\"pids\": $named}"; then
        # The held recorder is let go once the stop has taken it.
        [ -z "$hold" ] || wait_logged "Matando o PID: $earlier" \
          || flaw "$uid ($kind, $how): the stop of $named has not taken the held recorder $earlier"
        [ -z "$hold" ] || kill -CONT "$earlier" 2>/dev/null || true
        raw_receive "$stop_fd"
      fi
    fi
    stop_status=$RAW_STATUS stop_body=$RAW_BODY
    stop_took=$(since "$began")
  fi
  [ -z "$hold" ] || kill -CONT "$earlier" 2>/dev/null || true
  raw_receive "$start_fd"
  local start_status=$RAW_STATUS start_body=$RAW_BODY answered_at=""
  [ -z "$began" ] || answered_at=$(since "$began")
  # The new publisher: as the entry named it, or as the answer does.
  local fresh listed=$start_body
  [ -z "$pids" ] || listed="{\"pidList\": [$pids]}"
  fresh=$(jq -r --argjson old "[$old]" '(.pidList // []) - $old | .[]' <<<"$listed" 2>/dev/null | ids)

  local late=no first_fresh=${fresh%% *}
  [ "$how" = stopall ] || [ -z "$first_fresh" ] || ! window_over_before "$uid" "$first_fresh" || late=yes
  if [ $late = yes ] && ! window_closed_after_flow "$uid"; then
    flaw "$uid ($kind, $how): the start's hand-over window closed before its flow was over"
    late=no
  fi
  if [ $late = yes ]; then
    # The handler had made its answer before the stop came: an ordinary stop
    # after the start (a stop of a publisher then keeps its recorder).
    echo "$uid ($kind, $how): the start was over (its answer on the way, $start_status after $answered_at s) when the stop took its ids: not counted; stop $stop_status: $stop_body"
    touch "$SANDBOX/answered-first.$uid"
    api POST /pipes/stop "{\"pids\": $(jq -c '(.pidList // []) + (.dvrPids // [])' <<<"$start_body")}"
    kill_pids $(live_recorders "$uid")
    return 0
  fi
  if [ $answered_first = yes ]; then
    # An ordinary stop after the start: what is left is stopped, not judged.
    echo "$uid ($kind, $how): the start answered ($start_status) before the stop was sent$([ $found = yes ] || echo ", before the entry was seen to name its publisher"): not counted; $start_body"
    touch "$SANDBOX/answered-first.$uid"
    if [ "$how" = stopall ]; then
      api POST /pipes/stopall
    else
      api POST /pipes/stop "{\"pids\": $(jq -c '(.pidList // []) + (.dvrPids // [])' <<<"$start_body")}"
    fi
    kill_pids $(live_recorders "$uid")
    return 0
  fi

  local running story
  running=$(live_recorders "$uid")
  story="stop ($named) sent as the entry named the new publisher(s) $fresh, answered $stop_status after $stop_took s: $stop_body; the start answered $start_status after $answered_at s: $start_body; the earlier recorder $earlier"

  [ -z "$running" ] \
    || flaw "$uid ($kind, $how): recorder(s) $running still run once the stop and the start have answered; $story"
  [ -z "$fresh" ] || all_ended $fresh || flaw "$uid ($kind, $how): the new publisher(s) $fresh still run; $story"
  all_ended "$earlier" || flaw "$uid ($kind, $how): the earlier recorder $earlier still runs; $story"
  if [ "$how" = stopall ]; then
    [ "$stop_status" = 200 ] || flaw "$uid ($kind, $how): the stop-all answered '$stop_status'; $story"
  elif jq -e --argjson r "$earlier" 'index($r)' <<<"$named" >/dev/null; then
    [ "$stop_status" = 200 ] && jq -e --argjson r "$earlier" '.stopped | index($r)' <<<"$stop_body" >/dev/null 2>&1 \
      || flaw "$uid ($kind, $how): the stop named the earlier recorder $earlier and did not answer it as stopped; $story"
  fi
  # Every recorder the start's answer names was started by the service.
  local rec
  for rec in $(jq -r '.dvrPids[]?' <<<"$start_body" 2>/dev/null); do
    [ "$rec" = "$earlier" ] || ran_as_recorder "$uid" "$rec" \
      || flaw "$uid ($kind, $how): the start's answer names recorder $rec, which the service never started as one; $story"
  done
  local empty seg errors sizes
  sizes=$(cd "$(folder "$uid")" && stat -c '%n %s' -- *.mp4 2>/dev/null | paste -sd, - || true)
  empty=$(find "$(folder "$uid")" -name '*.mp4' -size 0 -printf '%f ' 2>/dev/null)
  [ -z "$empty" ] || flaw "$uid ($kind, $how): empty segments $empty(all: $sizes); $story"
  # A stop kills a recorder still running at the end of its grace (5 s):
  # within it, or when the accounting shows it was not killed, the earlier
  # recorder closed its segments itself.
  local closed_itself=no
  if below "$stop_took" 5; then
    closed_itself=yes
  elif [ $ACCOUNTED = yes ] && ended_unkilled "$earlier"; then
    closed_itself=yes
  fi
  for seg in $(segments "$uid" | awk -v t="$mark" '$0 <= t'); do
    if [ $closed_itself = no ]; then
      sizes+="; not judged (the earlier recorder may have been killed at its grace's end): $seg"
      continue
    fi
    errors=$(decode_errors "$(folder "$uid")/$seg")
    [ -z "$errors" ] \
      || flaw "$uid ($kind, $how): the earlier recorder $earlier's $seg does not decode clean, the stop answered in $stop_took s: $errors (all: $sizes)"
  done
  kill_pids $running
  [ $flaws = 0 ] || return 1
  touch "$SANDBOX/judged.$kind.$uid"
  echo "ok: $uid ($kind, $how${hold:+, held}): the stop answered $stop_status in $stop_took s, the start $start_status at $answered_at s; no recorder runs (the answer's: $(jq -c .dvrPids <<<"$start_body")); segments: $sizes"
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
for uid in $(uids relayheld "$HELD"); do beside round "$uid" relay stop held; done
settle "a stop that met a hand-over left a recorder behind"

# Nothing started later either.
sleep 2
late=""
for uid in $(uids udpall "$ROUNDS") $(uids udpstop "$ROUNDS") $(uids relay "$RELAYS") $(uids relayheld "$HELD"); do
  [ -z "$(live_recorders "$uid")" ] || late+=" $uid: $(live_recorders "$uid");"
done
[ -z "$late" ] || FAILED+=("recorders run 2 s after their rounds:$late")
judged() { find "$SANDBOX" -maxdepth 1 -name "judged.$1.*" | wc -l; }
apart=$(find "$SANDBOX" -maxdepth 1 -name 'answered-first.*' | wc -l)
# A round counted apart shows nothing of a stop that meets a hand-over.
for kind in udp relay; do
  [ "$(judged $kind)" -ge 1 ] || FAILED+=("no $kind round was judged ($apart rounds counted apart)")
done
[ ${#FAILED[@]} = 0 ] || fail "$(printf '%s; ' "${FAILED[@]}")"
pass "no recorder runs after a stop that met its hand-over ($(judged udp) udp and $(judged relay) relay rounds judged; $apart whose start answered first, counted apart)"

kill_pids "$sender" "$publisher_of_input"
kill "$SERVICE_PID"
stop_srs
