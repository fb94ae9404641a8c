#!/usr/bin/python3
"""Many stops at once, and probes of the control module through them.

    stopsprobes.py --port P --recorders PID,PID,... [--stops K] [--stop-alls N]
                   [--idle-probes I] [--probe-timeout S] [--wait S]

First I GET /capabilities, each followed by a GET of a path that no route
serves, one after the other, with no stop in flight. Then N POST
/pipes/stopall and K POST /pipes/stop (--stops, 1), among which the recorders are
dealt in turn, each stop naming its share, at the same moment, each on its
own connection. From that moment until every stop is
answered (or --wait seconds, 60, have passed) it probes the same way, one
probe after the other, each on a fresh connection and waiting
--probe-timeout seconds at most (15), and it watches the recorders' entries
in /proc. It prints one JSON line:

    {"stop_alls": N, "idle_ms": [...], "idle_unrouted_ms": [...],
     "probe_ms": [...], "probe_median_ms": .., "probe_max_ms": ..,
     "unrouted_ms": [...], "unrouted_median_ms": .., "unrouted_max_ms": ..,
     "stop_statuses": {"200": .., ...}, "stop_answers": [{"pids", "answer"}],
     "stop_max_s": ..,
     "stopall_statuses": {"200": .., ...}, "stopall_max_s": ..,
     "dead_s": {"<pid>": ..}, "all_dead_s": .., "zombies": [...],
     "failures": [...]}

probe_ms: the GET /capabilities answered 200 that began before the last
stop was answered, each from connecting to the answer's last byte;
unrouted_ms: the probes of a path no route serves taken between them, which
the server answers 404 without a worker: what the machine and the server's
reading thread cost at that moment. stop_max_s and stopall_max_s: from the
release to the last answer's last byte; dead_s: from the release to the moment
the recorder's /proc entry was gone (ended and collected), null for one that
was not gone within the wait; zombies: the processes in state Z once every
stop was answered. Processes are read in /proc, so that it belongs in the
service's pid namespace. Exits 0 when it ran, 2 on bad arguments.
"""
import argparse
import http.client
import json
import os
import sys
import threading
import time

# The probes come from the blocked starts' tool, beside this one; no
# compiled copy of it is left in the source tree.
sys.dont_write_bytecode = True
from blockedstarts import median, probe_pair  # noqa: E402


def gone(pid):
    return not os.path.exists("/proc/%d" % pid)


def zombies():
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    stat = f.read()
            except OSError:
                continue
            if stat[stat.rfind(")") + 2:].startswith("Z"):
                found.append(int(name))
    return found


class Stop(threading.Thread):
    """One stop on its own connection, released by the gate with the others."""

    def __init__(self, port, path, body, gate, timeout):
        super().__init__(daemon=True)
        self.port, self.path, self.body, self.gate, self.timeout = port, path, body, gate, timeout
        self.status = None  # None while unanswered; 0 when the connection ended without an answer
        self.answer = ""
        self.answered_at = None
        self.release = None

    def run(self):
        data = json.dumps(self.body) if self.body is not None else None
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        try:
            conn.connect()
            self.gate.wait()
            conn.request("POST", self.path, body=data, headers={"Content-Type": "application/json"} if data else {})
            answer = conn.getresponse()
            self.answer = answer.read().decode("utf-8", "replace")[:300]
            self.answered_at = time.monotonic()
            self.status = answer.status
        except (OSError, http.client.HTTPException, threading.BrokenBarrierError) as e:
            self.answer = "%s: %s" % (type(e).__name__, e)
            self.status = 0
        finally:
            conn.close()


def rounded(values, digits=2):
    return [round(v, digits) for v in values]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--recorders", required=True)
    parser.add_argument("--stops", type=int, default=1)
    parser.add_argument("--stop-alls", type=int, default=24)
    parser.add_argument("--idle-probes", type=int, default=10)
    parser.add_argument("--probe-timeout", type=float, default=15.0)
    parser.add_argument("--wait", type=float, default=60.0)
    args = parser.parse_args()
    try:
        recorders = [int(p) for p in args.recorders.split(",")]
    except ValueError:
        parser.error("--recorders is a list of process ids")
    if min(args.stop_alls, args.idle_probes) < 0 or args.wait < 0 or args.probe_timeout <= 0:
        parser.error("counts and times must not be negative")
    if not 1 <= args.stops <= len(recorders):
        parser.error("--stops is at least 1 and at most the number of recorders")

    failures = []

    def pair(what, capabilities, unrouted):
        return probe_pair(args.port, args.probe_timeout, what, capabilities, unrouted, failures)

    idle, idle_unrouted = [], []
    for _ in range(args.idle_probes):
        pair("idle", idle, idle_unrouted)

    release = [None]
    gate = threading.Barrier(args.stop_alls + args.stops + 1)
    stopalls = [Stop(args.port, "/pipes/stopall", None, gate, args.wait + 60) for _ in range(args.stop_alls)]
    named = [Stop(args.port, "/pipes/stop", {"pids": recorders[k::args.stops]}, gate, args.wait + 60)
             for k in range(args.stops)]
    stops = stopalls + named
    for s in stops:
        s.release = release
        s.start()
    try:
        gate.wait(timeout=60)
    except threading.BrokenBarrierError:
        failures.append("not every stop connected within 60 s")
    release[0] = time.monotonic()
    until = release[0] + args.wait

    dead = {}

    def watch():
        while len(dead) < len(recorders) and time.monotonic() < until:
            for pid in recorders:
                if pid not in dead and gone(pid):
                    dead[pid] = time.monotonic() - release[0]
            time.sleep(0.01)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()

    # Probes through the stops: those begun before the last answer count.
    probes, unrouted = [], []
    while time.monotonic() < until:
        answered = all(s.status is not None for s in stops)
        if answered:
            break
        capabilities, beside = [], []
        began = pair("beside the stops", capabilities, beside)
        if not all(s.answered_at is not None and s.answered_at < began for s in stops):
            probes += capabilities
            unrouted += beside
    for s in stops:
        s.join(max(0.0, until - time.monotonic()))
    watcher.join(max(0.0, until - time.monotonic()))
    left = zombies()

    def statuses_of(group, what):
        statuses = {}
        for s in group:
            if s.status is None:
                continue
            key = str(s.status) if s.status else "none"
            statuses[key] = statuses.get(key, 0) + 1
            if s.status != 200 and len(failures) < 20:
                failures.append("%s: %d %s" % (what, s.status, s.answer))
        return statuses

    def slowest(group):
        times = [s.answered_at - release[0] for s in group if s.answered_at is not None]
        return round(max(times), 3) if len(times) == len(group) else None
    print(json.dumps({
        "stop_alls": args.stop_alls, "idle_ms": rounded(idle), "idle_unrouted_ms": rounded(idle_unrouted),
        "probe_ms": rounded(probes), "probe_median_ms": median(probes),
        "probe_max_ms": round(max(probes), 2) if probes else None,
        "unrouted_ms": rounded(unrouted), "unrouted_median_ms": median(unrouted),
        "unrouted_max_ms": round(max(unrouted), 2) if unrouted else None,
        "stop_statuses": statuses_of(named, "stop"),
        "stop_answers": [{"pids": s.body["pids"], "answer": s.answer} for s in named],
        "stop_max_s": slowest(named),
        "stopall_statuses": statuses_of(stopalls, "stopall"),
        "stopall_max_s": slowest(stopalls),
        "dead_s": {str(p): (round(dead[p], 3) if p in dead else None) for p in recorders},
        "all_dead_s": round(max(dead.values()), 3) if len(dead) == len(recorders) else None,
        "zombies": left, "failures": failures,
    }), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
