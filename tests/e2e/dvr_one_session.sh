#!/usr/bin/env bash
# A segment holds one session: a recorder reads one publisher's session of an
# output, and a new session (whose timestamps start again) is recorded by a
# recorder of its own, or not at all. Recorded relays that are not live (no
# watchdog), each on a channel and an input of its own:
# - Started again without recording: the relay is stopped by its id alone,
#   so its recorder waits with its segment open; 2 s later the same body is
#   started again with `dvr` false for that output. That start, which
#   publishes the output anew, ends the earlier recorder at its new publisher
#   and starts none: the segments hold the first session only.
# - The publisher replaced while another publishes: the same body is started
#   again while the relay publishes (its relay, the output's second
#   publisher, would be refused by the media server while the first
#   publishes, and would end: it is held at its start, before it reads its
#   input, until the first relay, killed from outside at that start's answer,
#   has ended and the media server has seen it go); then the second one
#   publishes. The earlier recorder closes its segment and a new recorder
#   records the new session, until POST /pipes/stopall.
# In both, every segment decodes clean and holds both streams, and begins
# with a frame the media server received in one of the output's sessions;
# the segments of each session that was recorded add up to the media the
# server received in it from the first frame recorded on (told from the
# timestamps of the stand-in's HLS fragments, which hold all it received).
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

install_srs
write_settings DVRsegment=4
# The service finds ffmpeg on PATH: it finds this one first, which holds a
# relay at its start where the script asks (a fifo named after the channel in
# HOLD, which it takes, noting its id) until the script writes to that fifo.
HOLD=$SANDBOX/hold
mkdir -p "$HOLD" "$SANDBOX/bin"
cat > "$SANDBOX/bin/ffmpeg" <<EOF
#!/bin/bash
case "\${!#}" in
  rtmp://127.0.0.1:1915/*/*)
    uid=\${!#}; uid=\${uid#rtmp://127.0.0.1:1915/}; uid=\${uid%%/*}
    if mv "$HOLD/\$uid" "$HOLD/\$uid.held" 2>/dev/null; then
      echo \$\$ > "$HOLD/\$uid.pid"
      read -r _ < "$HOLD/\$uid.held"
    fi ;;
esac
exec -a ffmpeg $(command -v ffmpeg) "\$@"
EOF
chmod +x "$SANDBOX/bin/ffmpeg"
PATH="$SANDBOX/bin:$PATH" start_service
wait_service_http
wait_port 1915 || fail "media server not up"

# The length of each session.
SESSION=12
# The bound of a hand-over of the recording to a new session: the earlier
# recorder waits up to 20 s for the new publisher's first packet, then has
# its grace of 5 s.
HANDOVER_LIMIT=30

connected_or_ended() { connected "$1" || all_ended "$1"; }
# sleep_until <time> <seconds>: sleeps what is left of the seconds from it.
sleep_until() { sleep "$(awk -v s="$2" -v t="$(since "$1")" 'BEGIN { d = s - t; print (d > 0 ? d : 0) }')"; }
# relay_on <uid> <group> <port>: a recorded relay, not live, of its own input.
relay_on() { recorded_relay "$1" false | jq -c --arg uri "udp://$2:$3" '.in[0].uri = $uri'; }
# new_recorder <uid> <earlier>: the earlier recorder has ended and one other
# records the output.
new_recorder() {
  local rec
  all_ended "$2" || return 1
  rec=$(live_recorders "$1")
  [ "$(wc -w <<<"$rec")" = 1 ] && [ "$rec" != "$2" ]
}

# held <uid> <pid>: the relay of that id is held at its start; release <uid>
# lets it go on.
held() { [ "$(cat "$HOLD/$1.pid" 2>/dev/null)" = "$2" ]; }
release() { timeout "$WAIT_LIMIT" bash -c 'echo > "$1"' _ "$HOLD/$1.held"; }
# unpublished <uid>: the media server has seen every publisher of the
# channel go (its log notes each connection's publish and its disconnect).
unpublished() {
  awk 'match($0, /\*[0-9]+ (publish:|disconnect,)/) {
      split(substr($0, RSTART, RLENGTH), w, " "); if (w[2] == "publish:") p[w[1]] = 1; else delete p[w[1]] }
    END { for (c in p) exit 1 }' "$SANDBOX/srs/channels/$1/error.log"
}
# hls <uid>: the stand-in's HLS folder of the output.
hls() { echo "$SANDBOX/srs/objs/nginx/html/$1/main"; }
# hls_closed <uid>: the media server has closed its last fragment (it lists a
# fragment in the playlist once it has closed it).
hls_closed() {
  local last
  last=$(ls "$(hls "$1")" | grep '\.ts$' | sort -n | tail -1)
  [ -n "$last" ] && grep -qx "$last" "$(hls "$1")/index.m3u8"
}

# placed <uid>: where the media server received what each segment holds,
# from the media alone. The fragments of the output, in their order, make its
# sessions (the timestamps start again at each); each segment is placed by
# its first frame, which decodes the same from the segment as from the
# fragment (one stream, copied). Prints "segment <name> <seconds> <session>"
# (session "-" when its first frame is not found, "?" when it cannot be
# read) for each, then "session <n> <recorded seconds> <seconds received
# from its first recorded frame on>" for each session that a segment begins
# in.
placed() {
  /usr/bin/python3 - "$(hls "$1")" "$(folder "$1")" "$WAIT_LIMIT" <<'EOF'
import os, subprocess, sys
fragments, segments, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])

def frames(path, *options):
    """(seconds, frame seconds, md5) of each video frame (options: of the output)."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-copyts", "-i", path, "-map", "0:v", *options,
                          "-f", "framemd5", "-"], capture_output=True, text=True, timeout=limit).stdout
    tb, listed = None, []
    for line in out.splitlines():
        if line.startswith("#tb 0:"):
            a, b = line.split(":")[1].split("/")
            tb = int(a) / int(b)
        elif line and not line.startswith("#"):
            f = [x.strip() for x in line.split(",")]
            listed.append((int(f[2]) * tb, int(f[3]) * tb, f[5]))
    return listed

sessions, at = [], {}  # at: md5 -> (session, seconds)
for name in sorted((n for n in os.listdir(fragments) if n.endswith(".ts")), key=lambda n: int(n[:-3])):
    for t, d, md5 in frames(os.path.join(fragments, name)):
        if not sessions or t < sessions[-1]["end"] - d:
            sessions.append({"end": 0})
        sessions[-1]["end"] = max(sessions[-1]["end"], t + d)
        at.setdefault(md5, (len(sessions), t))

recorded = {}
for name in sorted(n for n in os.listdir(segments) if n.endswith(".mp4")):
    path = os.path.join(segments, name)
    first = frames(path, "-frames:v", "1")
    probed = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                            capture_output=True, text=True, timeout=limit).stdout.strip()
    seconds = float(probed) if probed not in ("", "N/A") else 0.0
    where = at.get(first[0][2]) if first else None
    print("segment %s %.3f %s" % (name, seconds, where[0] if where else ("-" if first else "?")))
    if where:
        n, t = where
        r = recorded.setdefault(n, {"seconds": 0.0, "from": t})
        r["seconds"] += seconds
        r["from"] = min(r["from"], t)
for n, r in sorted(recorded.items()):
    print("session %d %.2f %.2f" % (n, r["seconds"], sessions[n - 1]["end"] - r["from"]))
EOF
}

# judge <uid> <sessions>: every segment decodes clean and holds both
# streams, and begins in one of the sessions given (their numbers, in order);
# the segments of each of those add up to between 75 % and 125 % of what the
# media server received in it from their first frame on.
judge() {
  local uid=$1 want=$2 seg file errors codecs report line
  [ -n "$(segments "$uid")" ] || { flaw "$uid recorded nothing"; return; }
  wait_for "$WAIT_LIMIT" hls_closed "$uid" || flaw "$uid: the media server did not close its last HLS fragment"
  for seg in $(segments "$uid"); do
    file="$(folder "$uid")/$seg"
    errors=$(decode_errors "$file")
    [ -z "$errors" ] || flaw "$uid: $seg ($(stat -c %s "$file") bytes) does not decode clean: $errors"
    codecs=$(stream_codecs "$file") || codecs=""
    [ "$codecs" = "aac,h264" ] || flaw "$uid: $seg holds the streams '$codecs'"
  done
  report=$(placed "$uid") || flaw "$uid: the segments could not be placed in what was published"
  JUDGED=""
  while read -r line; do
    set -- $line
    case $1 in
      segment)
        JUDGED+=" $2 ($3 s, session $4)"
        case $4 in -|'?') flaw "$uid: $2 begins with a frame the media server did not receive ($4)" ;; esac ;;
      session)
        JUDGED+="; session $2: $3 s recorded of $4 s"
        awk -v r="$3" -v p="$4" 'BEGIN { exit !(r >= 0.75 * p && r <= 1.25 * p) }' \
          || flaw "$uid: the segments of session $2 last $3 s together, for $4 s received from their first frame on" ;;
    esac
  done <<<"$report"
  local got
  got=$(awk '$1 == "session" { print $2 }' <<<"$report" | paste -sd ' ' -)
  [ "$got" = "$want" ] || flaw "$uid: segments begin in the sessions '$got', not '$want'"
}

# The first session of a case: a recorded relay of its own input, for
# SESSION seconds. RELAY and RECORDER hold its children.
first_session() {
  local uid=$1 body=$2
  start_ok "$body"
  RELAY=$(jq '.pidList[-1]' <<<"$API_BODY")
  RECORDER=$(jq '.dvrPids[-1]' <<<"$API_BODY")
  wait_for "$WAIT_LIMIT" recording "$uid" || fail "$uid: recorder $RECORDER records nothing"
  [ "$(live_recorders "$uid")" = "$RECORDER" ] || fail "$uid: the recorders '$(live_recorders "$uid")' (the start named $RECORDER)"
  sleep "$SESSION"
}

# unrecorded <uid> <group> <port>: the relay stopped alone, the same body
# started again with dvr false.
unrecorded() {
  local uid=$1 body sender relay rec answer second published
  send_ts_udp "$2" "$3" 1
  sender=$SENDER_PID
  body=$(relay_on "$uid" "$2" "$3")
  first_session "$uid" "$body"
  relay=$RELAY rec=$RECORDER
  stop_pids "$relay"
  [ "$(live_recorders "$uid")" = "$rec" ] || fail "$uid: the recorders '$(live_recorders "$uid")' once the relay ended (was $rec)"
  sleep 2

  start_ok "$(jq -c '.pipes[0].dvr = false' <<<"$body")"
  second=$(now)
  answer=$API_BODY
  relay=$(jq '.pidList[-1]' <<<"$answer")
  jq -e --argjson r "$rec" '.dvrPids - [$r] == []' <<<"$answer" >/dev/null \
    || flaw "$uid: the start with dvr false answered recorders besides the earlier $rec: $answer"
  wait_for "$WAIT_LIMIT" connected_or_ended "$relay" && connected "$relay" \
    || fail "$uid: the relay $relay of the start again does not publish"
  published=$(now)
  wait_for "$HANDOVER_LIMIT" all_ended "$rec" \
    || flaw "$uid: the earlier recorder $rec still runs $(since "$second") s after the start that published the output anew"
  sleep_until "$published" "$SESSION"
  local running
  running=$(live_recorders "$uid")
  [ -z "$running" ] || flaw "$uid: the recorders '$running' run once the output's dvr is false (the earlier was $rec)"
  # Everything of the channel that runs.
  stop_pids "$relay" $running
  kill_pids "$sender"
  # The first session only.
  judge "$uid" 1
  [ "$FLAWS" = 0 ] || { echo "$uid:$JUDGED" >&2; exit 1; }
  echo "ok: $uid: started again with dvr false, the earlier recorder $rec ended;$JUDGED"
}

# replaced <uid> <group> <port>: the same body started again, and the first
# relay killed at that start's answer.
replaced() {
  local uid=$1 body sender relay rec relay2 answer published rec2
  send_ts_udp "$2" "$3" 1
  sender=$SENDER_PID
  body=$(relay_on "$uid" "$2" "$3")
  first_session "$uid" "$body"
  relay=$RELAY rec=$RECORDER

  mkfifo "$HOLD/$uid"
  start_ok "$body"
  answer=$API_BODY
  relay2=$(jq '.pidList[-1]' <<<"$answer")
  [ "$relay2" != "$relay" ] || fail "$uid: the start again added no relay: $answer"
  ! all_ended "$relay" || fail "$uid: the first relay $relay ended before the start again answered"
  # That start found the output published and recorded: its relay is a
  # second publisher, not one that publishes the output anew.
  grep -qF "DVR/$uid/main/%Y%m%d-%H%M%S.mp4 is recorded already by PID $rec" "$(service_log)" \
    || fail "$uid: the start again did not find the output recorded by $rec"
  wait_for "$WAIT_LIMIT" held "$uid" "$relay2" || fail "$uid: the relay $relay2 of the start again is not held at its start"
  kill -KILL "$relay"
  wait_for "$WAIT_LIMIT" all_ended "$relay" || fail "$uid: relay $relay outlived SIGKILL"
  wait_for "$WAIT_LIMIT" unpublished "$uid" || fail "$uid: the media server has not seen relay $relay go"
  release "$uid" || fail "$uid: the relay $relay2 of the start again ended while held"
  wait_for "$WAIT_LIMIT" connected_or_ended "$relay2" && connected "$relay2" \
    || fail "$uid: the relay $relay2 of the start again ended without publishing once the first one was killed"
  published=$(now)
  wait_for "$HANDOVER_LIMIT" new_recorder "$uid" "$rec" \
    || flaw "$uid: no recorder of the new session $(since "$published") s after it began: the recorders '$(live_recorders "$uid")' (the earlier was $rec)"
  rec2=$(live_recorders "$uid")
  sleep_until "$published" "$SESSION"

  # The stop-all would end the other case's children too: it comes once that
  # case has stopped its own.
  wait_for $((3 * WAIT_LIMIT)) test -e "$SANDBOX/unrecorded.done" || fail "$uid: the other case did not end"
  api POST /pipes/stopall
  [ "$API_STATUS" = 200 ] || flaw "$uid: stopall answered $API_STATUS: $API_BODY"
  all_ended "$relay2" $rec2 || flaw "$uid: stopall answered before relay $relay2 and recorders '$rec2' had ended"
  kill_pids "$sender"
  # Both sessions, each by its own recorder.
  judge "$uid" "1 2"
  [ "$FLAWS" = 0 ] || { echo "$uid:$JUDGED" >&2; exit 1; }
  echo "ok: $uid: relay $relay killed, relay $relay2 took over, recorder $rec2 after $rec;$JUDGED"
}

# done_after <file> <case…>: runs the case, then marks its end in the file.
done_after() {
  local file=$1 rc=0
  shift
  ("$@") || rc=$?
  touch "$file"
  return $rc
}

beside done_after "$SANDBOX/unrecorded.done" unrecorded restarted1 239.1.1.21 5021
beside replaced replaced1 239.1.1.22 5022
join_beside "a segment held more than one session"
pass "each segment holds one session: a start again without recording and a publisher replaced while another publishes"

kill "$SERVICE_PID"
stop_srs
