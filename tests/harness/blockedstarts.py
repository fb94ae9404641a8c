#!/usr/bin/python3
"""Channel starts whose input never answers, and probes of the control module
beside them.

    blockedstarts.py --port P --starts N --udp-base U [--prefix blk]
                     [--idle-probes I] [--probes K] [--probing F]
                     [--probe-timeout S] [--wait S]

First I GET /capabilities one after the other, with no start in flight,
each followed by a GET of a path that no route serves.
Then N POST /channels/start at the same moment, each on its own connection:
channel <prefix><i> (i = 1..N), whose one input is udp://127.0.0.1:<U + i>,
a port nobody sends to, so that each start holds its worker for the whole
bound of its probes; run type onlyDVR with no recorded output, so that a
start that got through starts no child. Once every start is sent and the
probers listen on F of those ports (or after 60 s if they never do), it
sends K GET /capabilities (each followed by a GET of the unrouted path)
and then one POST /pipes/stop of an id that names no child (99999), one
after the other, each on a fresh connection and
waiting --probe-timeout seconds at most (10). It then waits for the answers
of the starts, until --wait seconds (300) after their release, and prints
one JSON line:

    {"starts": N, "sent": .., "probing": .., "settle_s": .., "idle_ms": [...],
     "idle_median_ms": .., "probe_ms": [...], "probe_median_ms": ..,
     "unrouted_ms": [...], "unrouted_median_ms": .., "unrouted_max_ms": ..,
     "burst_unrouted_ms": [...], "burst_unrouted_max_ms": ..,
     "probes": K, "answered": .., "stop_ms": .., "stop_status": ..,
     "stop_answer": .., "statuses": {"200": .., "503": .., ...},
     "pending": .., "refused_max_ms": .., "refused_json": ..,
     "refused_answer": .., "start_max_s": .., "wall_s": .., "failures": [...]}

probing: the ffprobe processes seen when the probes began, settle_s how long
after the starts' release that was; probe_ms: the probes answered 200, each
from connecting to the answer's last byte; unrouted_ms: the probes of the
path no route serves taken between them, which the server answers 404
without a worker: what the machine and the server's reading thread cost at
that moment, beside the same starts; burst_unrouted_ms: the same probes,
one after the other, from the starts' release until the probers listen (as
the starts come in); statuses: the starts answered
within the wait, by status ("none" for a start whose connection ended
without an answer); pending: those still unanswered; refused_max_ms: the
slowest 503, from the request's last byte to the answer's; refused_json: the
503s whose answer is a JSON error, refused_answer the first of them;
start_max_s: the slowest answer of a start; wall_s: from the starts' release
to the end of the wait. Why a probe or a start failed goes to failures.
Processes and sockets are counted in /proc, so that it belongs in the
service's pid and network namespaces. Exits 0 when it ran, 2 on bad
arguments.
"""
import argparse
import http.client
import json
import os
import statistics
import sys
import threading
import time

UNKNOWN_PID = 99999
# A path no route serves: the server answers it 404 without a worker.
UNROUTED = "/no-such-route"


def ffprobes():
    n = 0
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/comm" % name) as f:
                    n += f.read().strip() == "ffprobe"
            except OSError:
                pass
    return n


def listened(ports):
    """How many of the ports a UDP socket is bound to: a prober that has
    opened its input and waits for it."""
    bound = set()
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            local = line.split()[1]
            bound.add(int(local.rsplit(":", 1)[1], 16))
    return len(bound & ports)


def settings(uid, port):
    return {"uid": uid, "live": False, "packetizer": "x", "in": [{"uri": "udp://127.0.0.1:%d" % port}],
            "out": [{"type": "rtmp"}], "pipes": [{"name": "main", "vbitrate": 1, "dvr": False}]}


def call(port, method, path, body, timeout):
    """(status, answer text, milliseconds from connecting to the answer's last
    byte); status 0 and the reason when no answer came."""
    began = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = None if body is None else json.dumps(body)
        conn.request(method, path, body=data, headers={"Content-Type": "application/json"} if data else {})
        answer = conn.getresponse()
        text = answer.read().decode("utf-8", "replace")
        return answer.status, text, (time.monotonic() - began) * 1000
    except (OSError, http.client.HTTPException) as e:
        return 0, "%s: %s" % (type(e).__name__, e), (time.monotonic() - began) * 1000
    finally:
        conn.close()


def probe_pair(port, timeout, what, capabilities, unrouted, failures):
    """One GET /capabilities and then one GET of the unrouted path: their
    times (from connecting to the answer's last byte) go to the two lists,
    and why one failed to failures. Returns when the first began."""
    status, text, ms = call(port, "GET", "/capabilities", None, timeout)
    began = time.monotonic() - ms / 1000
    if status == 200:
        capabilities.append(round(ms, 2))
    else:
        failures.append("%s probe after %.0f ms: %d %s" % (what, ms, status, text[:200]))
    status, text, ms = call(port, "GET", UNROUTED, None, timeout)
    if status == 404:
        unrouted.append(round(ms, 2))
    else:
        failures.append("%s unrouted probe after %.0f ms: %d %s" % (what, ms, status, text[:200]))
    return began


class Start(threading.Thread):
    """One start on its own connection, released by the gate with the others."""

    def __init__(self, port, uid, udp, gate, timeout):
        super().__init__(daemon=True)
        self.port, self.uid, self.udp, self.gate, self.timeout = port, uid, udp, gate, timeout
        self.sent = threading.Event()
        self.status = None  # None while unanswered; 0 when the connection ended without an answer
        self.answer = ""
        self.after_send_ms = None
        self.total_s = None

    def run(self):
        body = json.dumps({"settings": settings(self.uid, self.udp), "numberOfPipes": 1, "typeRun": "onlyDVR"})
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        try:
            # Connected once released, not before: the server closes a
            # connection that has not sent its request within its request
            # time, which a busy machine may take to start a few hundred of
            # these threads.
            self.gate.wait()
            began = time.monotonic()
            conn.connect()
            conn.request("POST", "/channels/start", body=body, headers={"Content-Type": "application/json"})
            sent = time.monotonic()
            self.sent.set()
            answer = conn.getresponse()
            self.answer = answer.read().decode("utf-8", "replace")[:300]
            now = time.monotonic()
            self.after_send_ms, self.total_s = (now - sent) * 1000, now - began
            self.status = answer.status
        except (OSError, http.client.HTTPException, threading.BrokenBarrierError) as e:
            self.answer = "%s: %s" % (type(e).__name__, e)
            self.status = 0
        finally:
            self.sent.set()
            conn.close()


def is_json_error(text):
    try:
        return isinstance(json.loads(text).get("error"), str)
    except (ValueError, AttributeError):
        return False


def median(values):
    return round(statistics.median(values), 2) if values else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--starts", type=int, required=True)
    parser.add_argument("--udp-base", type=int, required=True)
    parser.add_argument("--prefix", default="blk")
    parser.add_argument("--idle-probes", type=int, default=0)
    parser.add_argument("--probes", type=int, default=20)
    parser.add_argument("--probing", type=int, default=1)
    parser.add_argument("--probe-timeout", type=float, default=10.0)
    parser.add_argument("--wait", type=float, default=300.0)
    args = parser.parse_args()
    if min(args.starts, args.idle_probes, args.probes, args.probing) < 0 or args.wait < 0 \
            or args.probe_timeout <= 0 or not 0 < args.udp_base + args.starts < 65536:
        parser.error("counts and times must not be negative, the ports must be ports")

    failures = []

    def probes(count, what):
        times, unrouted = [], []
        for _ in range(count):
            probe_pair(args.port, args.probe_timeout, what, times, unrouted, failures)
        return times, unrouted

    idle, _ = probes(args.idle_probes, "idle")

    # Every start waits for the last byte of its answer for as long as the
    # caller waits, and a little more.
    gate = threading.Barrier(args.starts + 1)
    starts = [Start(args.port, "%s%03d" % (args.prefix, i), args.udp_base + i, gate, args.wait + 60)
              for i in range(1, args.starts + 1)]
    for s in starts:
        s.start()
    try:
        gate.wait(timeout=60)
    except threading.BrokenBarrierError:
        failures.append("not every start was ready within 60 s")
    began = time.monotonic()
    # While the starts come in, the unrouted path is probed too, one probe
    # after the other: what an answer of the server's reading thread costs
    # at that moment, beside the starts.
    settled = threading.Event()
    burst_unrouted = []

    def probe_burst():
        while True:
            status, _, ms = call(args.port, "GET", UNROUTED, None, args.probe_timeout)
            if status == 404:
                burst_unrouted.append(round(ms, 2))
            if settled.is_set():
                return

    burst_prober = threading.Thread(target=probe_burst, daemon=True)
    burst_prober.start()
    for s in starts:
        s.sent.wait(max(0.0, began + 60 - time.monotonic()))
    sent = sum(1 for s in starts if s.sent.is_set() and s.status != 0)
    # The probes begin once the starts are blocked: that many probers have
    # opened their input and wait for it (their start-up is the machine's,
    # not the service's).
    ports = set(range(args.udp_base + 1, args.udp_base + args.starts + 1))
    until = time.monotonic() + 60
    while listened(ports) < args.probing and time.monotonic() < until:
        time.sleep(0.05)
    settle = time.monotonic() - began
    settled.set()
    burst_prober.join(args.probe_timeout + 1)
    probing = ffprobes()

    beside, unrouted = probes(args.probes, "beside the starts")
    stop_status, stop_answer, stop_ms = call(args.port, "POST", "/pipes/stop", {"pids": [UNKNOWN_PID]},
                                             args.probe_timeout)

    until = began + args.wait
    for s in starts:
        s.join(max(0.0, until - time.monotonic()))
    statuses, refused, refused_json, refused_answer = {}, [], 0, None
    for s in starts:
        if s.status is None:
            continue
        key = str(s.status) if s.status else "none"
        statuses[key] = statuses.get(key, 0) + 1
        if s.status == 503:
            refused.append(s.after_send_ms)
            refused_json += is_json_error(s.answer)
            refused_answer = refused_answer or s.answer
        elif s.status != 200 and len(failures) < 20:
            failures.append("start %s: %d %s" % (s.uid, s.status, s.answer))
    answered = [s.total_s for s in starts if s.status]
    print(json.dumps({
        "starts": args.starts, "sent": sent, "probing": probing, "settle_s": round(settle, 2),
        "idle_ms": idle, "idle_median_ms": median(idle),
        "probes": args.probes, "answered": len(beside), "probe_ms": beside, "probe_median_ms": median(beside),
        "unrouted_ms": unrouted, "unrouted_median_ms": median(unrouted),
        "unrouted_max_ms": max(unrouted) if unrouted else None,
        "burst_unrouted_ms": burst_unrouted, "burst_unrouted_max_ms": max(burst_unrouted) if burst_unrouted else None,
        "stop_ms": round(stop_ms, 2), "stop_status": stop_status, "stop_answer": stop_answer[:300],
        "statuses": statuses, "pending": sum(1 for s in starts if s.status is None),
        "refused_max_ms": round(max(refused), 2) if refused else None, "refused_json": refused_json,
        "refused_answer": refused_answer,
        "start_max_s": round(max(answered), 2) if answered else None,
        "wall_s": round(time.monotonic() - began, 2), "failures": failures,
    }), flush=True)
    # The starts still unanswered end with this process.
    return 0


if __name__ == "__main__":
    sys.exit(main())
