#!/usr/bin/env bash
# The children of a service that inherited ignored and blocked signals. A
# service started as a background job of a script runs with SIGINT and
# SIGQUIT ignored; here it also inherits SIGHUP and SIGUSR1 ignored and
# SIGUSR2 blocked. Every child must start with every signal at its default
# and an empty mask: a recorder that inherited the ignored SIGINT drops the
# one SIGINT a stop sends it when it comes before FFmpeg has set its own
# handler, runs on and is killed at the end of its grace.
# 1. The ffprobe of a start ignores and blocks nothing (it runs under
#    timeout, which sets SIGINT, SIGHUP and others for itself: SIGUSR1,
#    which neither touches, shows what the service handed down); the
#    relays' ffmpeg ignore nothing beyond what an ffmpeg started clean
#    ignores by itself (SIGPIPE), and block nothing.
# 2. Three recorded relays side by side, each recorder stopped by its id the
#    moment its start answers: each stop answers well within the grace of
#    5 s (under 3 s on a machine that is not slow at that moment) and leaves
#    no empty segment behind.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

# start_service_inheriting: start_service of lib.sh, with what the service
# inherits made explicit: SIGINT ignored in the job itself (not only by the
# shell's rule for background jobs); SIGHUP and SIGUSR1 ignored and SIGUSR2
# blocked by the launcher that execs the service, which gives back to their
# defaults the two signals Python ignores for itself.
start_service_inheriting() {
  mkdir -p "$SERVICE_DIR/srs"
  (trap '' INT; cd "$SERVICE_DIR" && exec /usr/bin/python3 -c '
import os, signal, sys
for s in (signal.SIGPIPE, signal.SIGXFSZ):
    signal.signal(s, signal.SIG_DFL)
for s in (signal.SIGHUP, signal.SIGUSR1):
    signal.signal(s, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR2])
os.execv(sys.argv[1], sys.argv[1:])' "$MODULE_DIR/vum-dak" \
    > "$SERVICE_DIR/service.stdout" 2> "$SERVICE_DIR/service.stderr") &
  SERVICE_PID=$!
}

# mask <pid> <SigIgn|SigBlk>: that field of the process's status, as a
# number, without signals 32 and 33: the C library keeps them for its
# threads (no program can ask for them: sigaddset refuses them), and its
# posix_spawn leaves them ignored in every child it makes, whatever it is
# asked.
mask() {
  local field
  field=$(awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$field" ] || return 1
  echo $((0x$field & ~((1 << 31) | (1 << 32))))
}
hex() { printf '%016x' "$1"; }

# What ffmpeg ignores by itself (SIGPIPE), seen in one started with every
# signal at its default and nothing blocked.
clean_ffmpeg_ignores() {
  /usr/bin/python3 - <<'EOF'
import signal, subprocess, sys, time
def clean():
    for s in range(1, signal.NSIG):
        try:
            signal.signal(s, signal.SIG_DFL)
        except (OSError, ValueError):
            pass
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
p = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "anullsrc", "-f", "null", "-"],
                     preexec_fn=clean, restore_signals=False, stdin=subprocess.DEVNULL)
# Until ffmpeg has set up its signals (it catches SIGINT once it has).
end = time.time() + 120
while time.time() < end:
    fields = dict(l.split(":\t", 1) for l in open(f"/proc/{p.pid}/status").read().splitlines() if ":\t" in l)
    if int(fields["SigCgt"], 16) & (1 << (signal.SIGINT - 1)):
        break
    time.sleep(0.05)
p.kill()
p.wait()
print(int(fields["SigIgn"], 16))
EOF
}


install_srs
write_settings DVRsegment=4
start_service_inheriting
wait_service_http
wait_port 1915 || fail "media server not up"
service_ignores=$(mask "$SERVICE_PID" SigIgn)
service_blocks=$(mask "$SERVICE_PID" SigBlk)
# The set-up itself: the service runs with SIGINT, SIGHUP and SIGUSR1
# ignored and SIGUSR2 blocked, or the checks below prove nothing.
bit() { echo $((1 << ($1 - 1))); }
want_ignored=$(($(bit 2) | $(bit 1) | $(bit 10))) want_blocked=$(bit 12)
[ $((service_ignores & want_ignored)) = $want_ignored ] && [ $((service_blocks & want_blocked)) = $want_blocked ] \
  || fail "the service was meant to inherit SIGINT, SIGHUP and SIGUSR1 ignored, SIGUSR2 blocked: SigIgn $(hex "$service_ignores"), SigBlk $(hex "$service_blocks")"
ffmpeg_own=$(clean_ffmpeg_ignores) || fail "no ffmpeg started clean"
send_ts_udp 239.1.1.1 5000 1
sender=$SENDER_PID

# 1. A start whose input is silent for now: its prober waits for a packet,
# and is looked at meanwhile; then the input sends and the start goes on.
quiet=$(jq -nc '{uid: "quiet1", live: false, packetizer: "x", in: [{uri: "udp://239.1.1.9:5009"}],
  out: [{type: "rtmp"}], pipes: [{name: "main", vbitrate: 1000000, dvr: false, scale: {vheight: 360},
    vprogram: "1.256", aprogram: "1.257"}]}')
(start_channel "$quiet" 1 packetizing; echo "$API_STATUS $API_BODY") > "$SANDBOX/quiet.answer" &
quiet_start=$!
# prober_of <group>: the id of the ffprobe that reads the group, started by
# the service under timeout.
parent_of() { awk '$1 == "PPid:" { print $2 }' "/proc/$1/status" 2>/dev/null; }
prober_of() {
  local p id
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = ffprobe ] || continue
    tr '\0' ' ' < "$p/cmdline" 2>/dev/null | grep -qF "$1" || continue
    id=$(basename "$p")
    [ "$(parent_of "$(parent_of "$id")")" = "$SERVICE_PID" ] && echo "$id" && return 0
  done
  return 1
}
wait_for "$WAIT_LIMIT" prober_of 239.1.1.9 || fail "no prober of quiet1's input among the service's children"
prober=$(prober_of 239.1.1.9)
ignored=$(mask "$prober" SigIgn) blocked=$(mask "$prober" SigBlk)
send_ts_udp 239.1.1.9 5009 1
quiet_sender=$SENDER_PID
[ "$ignored" = 0 ] && [ "$blocked" = 0 ] \
  || flaw "the prober $prober ($(command_of "$prober" 2>/dev/null)) runs with SigIgn $(hex "$ignored") and SigBlk $(hex "$blocked"), not all zeros (the service: SigIgn $(hex "$service_ignores"), SigBlk $(hex "$service_blocks"))"
[ "$FLAWS" != 0 ] || pass "the prober $prober of a start ignores and blocks nothing (the service ignores $(hex "$service_ignores"), blocks $(hex "$service_blocks"))"

# ffmpeg_clean <what> <pid>: the running ffmpeg ignores no more than ffmpeg
# ignores on its own, and blocks nothing.
ffmpeg_clean() {
  local ignored blocked
  ignored=$(mask "$2" SigIgn) && blocked=$(mask "$2" SigBlk) || { echo "FAIL: $1 $2 is not running" >&2; return 1; }
  [ $((ignored & ~ffmpeg_own)) = 0 ] && [ "$blocked" = 0 ] \
    || { echo "FAIL: $1 $2 runs with SigIgn $(hex "$ignored") (ffmpeg started clean: $(hex "$ffmpeg_own")) and SigBlk $(hex "$blocked")" >&2; return 1; }
}

# 2. One recorded relay: its recorder stopped by id as soon as the start
# answers, before ffmpeg has set up its own handling of SIGINT (its start
# takes some tens of milliseconds): the SIGINT must end it. Within 3 s, or
# within three ffmpeg runs on a machine slow at that moment, but always
# short of the grace of 5 s.
began=$(now)
ffmpeg -nostdin -hide_banner -v error -f lavfi -i anullsrc -t 0.1 -f null - || fail "ffmpeg does not run"
BOUND=$(awk -v r="$(since "$began")" 'BEGIN { b = 3 * r; if (b < 3) b = 3; if (b > 4.5) b = 4.5; print b }')
quick_stop() {  # quick_stop <uid>
  local uid=$1 relay rec began took sizes
  start_channel "$(recorded_relay "$uid" false)" 1 packetizing
  began=$(now)
  [ "$API_STATUS" = 200 ] && [ "$(jq -r .started <<<"$API_BODY")" = true ] || fail "$uid: start: $API_STATUS $API_BODY"
  rec=$(jq '.dvrPids[-1]' <<<"$API_BODY")
  relay=$(jq '.pidList[-1]' <<<"$API_BODY")
  api POST /pipes/stop "{\"pids\": [$rec]}"
  took=$(since "$began")
  [ "$API_STATUS" = 200 ] && [ "$(jq -c .stopped <<<"$API_BODY")" = "[$rec]" ] \
    || fail "$uid: the stop of recorder $rec answered $API_STATUS $API_BODY"
  all_ended "$rec" || fail "$uid: the stop of recorder $rec answered after $took s, the recorder still runs"
  # A recorder that dropped its SIGINT is killed at the end of its 5 s grace.
  local bad=0
  below "$took" "$BOUND" \
    || { bad=1; echo "FAIL: $uid: the stop of recorder $rec, sent at its start's answer, took $took s (bound $BOUND s): past the grace of 5 s, at whose end a recorder still running is killed" >&2; }
  sizes=$(cd "$(folder "$uid")" 2>/dev/null && stat -c '%n %s' -- *.mp4 2>/dev/null | paste -sd, - || true)
  [ -z "$(find "$(folder "$uid")" -name '*.mp4' -size 0 2>/dev/null)" ] \
    || { bad=1; echo "FAIL: $uid: recorder $rec left an empty segment: $sizes" >&2; }
  ffmpeg_clean "$uid: the relay" "$relay" || bad=1
  echo "$uid: recorder $rec stopped in $took s from its start's answer; segments: ${sizes:-none}; relay $relay"
  [ $bad = 0 ]
}
quick=()
for uid in fast1 fast2 fast3; do
  (quick_stop $uid) > "$SANDBOX/quick.$uid" 2>&1 &
  quick+=("$!")
done
failed=0
for i in 0 1 2; do
  wait "${quick[$i]}" || failed=$((failed + 1))
  cat "$SANDBOX/quick.fast$((i + 1))"
done
[ $failed = 0 ] && pass "three recorders stopped at their start's answer, each well within the grace" \
  || flaw "$failed of the 3 quick stops of a recorder failed"

wait "$quiet_start" || true
read -r status body < "$SANDBOX/quiet.answer"
[ "$status" = 200 ] || fail "quiet1: start: $status $body"
quiet_relay=$(jq '.pidList[-1]' <<<"$body")
ffmpeg_clean "quiet1: the relay" "$quiet_relay" \
  && pass "the relay $quiet_relay ignores no more than ffmpeg itself does ($(hex "$ffmpeg_own")) and blocks nothing" \
  || flaw "the relay of quiet1 inherited signals"

kill_pids "$sender" "$quiet_sender"
kill "$SERVICE_PID"
stop_srs
[ "$FLAWS" = 0 ] || exit 1
