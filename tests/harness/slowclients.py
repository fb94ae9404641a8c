#!/usr/bin/python3
"""Slow and idle clients against an HTTP server, and probes while they last.

    slowclients.py --host 127.0.0.1 --port P --slow N --idle M --probes K
                   --path /capabilities [--hold SECONDS] [--open-time SECONDS]
                   [--linger SECONDS]

Opens N connections that each send one byte a second of a request head that
never ends, and M connections that send nothing; a connection the server
closes is opened again. Once all N + M are open at the same time (or after
--open-time seconds, 60 by default, if they never are), and after --hold
seconds more (0 by default: long enough, the server has closed and the
clients reopened every connection at least once), it sends K GET requests
for --path one after the other, each on a fresh connection, and prints one
JSON line:

    {"slow": N, "idle": M, "opened_slow": .., "opened_idle": .., "probes": K,
     "answered": .., "latencies_ms": [...], "median_ms": ..}

With --linger, the line comes as soon as the probes are done, and the clients
go on for that many seconds more (or until SIGTERM), so that a caller can do
more beside them.

opened_slow and opened_idle: the connections open when the probes began;
answered: the probes answered 200; latencies_ms: each answered probe's time
from connecting to the answer's last byte; median_ms: their median (null when
none was answered). A probe waits 10 s at most; why a probe failed goes to
standard error, and so does "slowclients: all open" when the probes are about
to begin. It raises its own descriptor limit as far as it needs (as root, the
hard limit too), stops its clients when it is done and exits 0 when it ran
(1 when it cannot have the descriptors it needs, 2 on bad arguments).
"""
import argparse
import errno
import json
import mmap
import os
import resource
import selectors
import signal
import socket
import statistics
import struct
import sys
import time

PROBE_TIMEOUT = 10.0
TICK = 0.05  # the slow clients send in 20 groups, one group per tick


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= needed:
        return True
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, max(hard, needed)))
        return True
    except (ValueError, OSError):
        return False


class Attack:
    """The slow and idle connections, run in a process of their own so that
    the probes' times are not the clients' own."""

    def __init__(self, host, port, path, slow, idle, counts, deadline):
        self.address = (host, port)
        self.head = ("GET %s HTTP/1.1\r\nHost: %s\r\nX-Slow: " % (path, host)).encode()
        self.counts = counts
        self.deadline = deadline
        self.selector = selectors.DefaultSelector()
        self.conns = []  # [kind, socket or None, connected, sent, opened at, reopen at]
        for i in range(slow):
            self.conns.append(["slow", None, False, 0, 0.0, 0.0])
        for i in range(idle):
            self.conns.append(["idle", None, False, 0, 0.0, 0.0])

    def open(self, conn, now):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex(self.address)
        if err not in (0, errno.EINPROGRESS):
            s.close()
            conn[5] = now + 0.2
            return
        conn[1], conn[2], conn[3], conn[4] = s, False, 0, now
        self.selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, conn)

    def drop(self, conn, now):
        self.selector.unregister(conn[1])
        conn[1].close()
        # A connection refused at once is opened again after a pause, not
        # in a loop as fast as the server refuses.
        conn[5] = now + (0.0 if now - conn[4] >= 1.0 else 0.2)
        conn[1], conn[2] = None, False

    def publish(self):
        slow = sum(1 for c in self.conns if c[2] and c[0] == "slow")
        idle = sum(1 for c in self.conns if c[2] and c[0] == "idle")
        struct.pack_into("ii", self.counts, 0, slow, idle)

    def run(self):
        parent = os.getppid()
        next_tick, group = time.monotonic(), 0
        while time.monotonic() < self.deadline and os.getppid() == parent:
            now = time.monotonic()
            for conn in self.conns:
                if conn[1] is None and now >= conn[5]:
                    self.open(conn, now)
            timeout = max(0.0, next_tick - time.monotonic())
            for key, events in self.selector.select(timeout):
                conn = key.data
                s = conn[1]
                if s is None:
                    continue
                if not conn[2] and events & selectors.EVENT_WRITE:
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        self.drop(conn, time.monotonic())
                        continue
                    conn[2] = True
                    self.selector.modify(s, selectors.EVENT_READ, conn)
                if events & selectors.EVENT_READ:
                    try:
                        data = s.recv(65536)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError:
                        data = b""
                    if not data:  # closed by the server (an answer is dropped)
                        self.drop(conn, time.monotonic())
            if time.monotonic() >= next_tick:
                self.tick(group)
                group = (group + 1) % 20
                next_tick += TICK
                if next_tick < time.monotonic():
                    next_tick = time.monotonic() + TICK
                self.publish()

    def tick(self, group):
        """One byte to each connected slow client of this group: each gets one
        a second."""
        for i in range(group, len(self.conns), 20):
            conn = self.conns[i]
            if conn[0] != "slow" or not conn[2]:
                continue
            n = conn[3]
            byte = self.head[n:n + 1] if n < len(self.head) else b"a"
            try:
                if conn[1].send(byte) == 1:
                    conn[3] += 1
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                self.drop(conn, time.monotonic())


def probe(host, port, path):
    """(status, milliseconds) of one GET on a fresh connection; status 0 and a
    reason when it got no answer."""
    started = time.monotonic()
    try:
        with socket.create_connection((host, port), timeout=PROBE_TIMEOUT) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)).encode())
            answer = b""
            while True:
                left = PROBE_TIMEOUT - (time.monotonic() - started)
                if left <= 0:
                    raise socket.timeout("no whole answer within %.0f s" % PROBE_TIMEOUT)
                s.settimeout(left)
                part = s.recv(65536)
                if not part:
                    break
                answer += part
    except OSError as e:
        return 0, (time.monotonic() - started) * 1000, "%s: %s" % (type(e).__name__, e)
    elapsed = (time.monotonic() - started) * 1000
    parts = answer.split(b" ", 2)
    if len(parts) < 2 or not parts[0].startswith(b"HTTP/") or not parts[1].isdigit():
        return 0, elapsed, "no HTTP answer: %r" % answer[:200]
    return int(parts[1]), elapsed, answer[:200].decode("latin-1")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--slow", type=int, default=0)
    parser.add_argument("--idle", type=int, default=0)
    parser.add_argument("--probes", type=int, default=20)
    parser.add_argument("--path", default="/capabilities")
    parser.add_argument("--hold", type=float, default=0.0)
    parser.add_argument("--open-time", type=float, default=60.0)
    parser.add_argument("--linger", type=float, default=0.0)
    args = parser.parse_args()
    if min(args.slow, args.idle, args.probes) < 0 or min(args.hold, args.open_time, args.linger) < 0:
        parser.error("counts and times must not be negative")

    if not raise_descriptor_limit(args.slow + args.idle + 64):
        print("slowclients: cannot have %d descriptors" % (args.slow + args.idle + 64), file=sys.stderr)
        return 1

    counts = mmap.mmap(-1, 8)
    # The clients end by themselves should this process be killed first.
    deadline = time.monotonic() + args.open_time + args.hold + args.probes * PROBE_TIMEOUT + args.linger + 30
    child = os.fork()
    if child == 0:
        code = 0
        try:
            signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
            Attack(args.host, args.port, args.path, args.slow, args.idle, counts, deadline).run()
        except BaseException as e:  # the child never returns into the parent's code
            print("slowclients: the clients stopped: %r" % e, file=sys.stderr)
            code = 1
        os._exit(code)

    def opened():
        return struct.unpack_from("ii", counts, 0)

    # A SIGTERM ends the lingering, and the clients with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        until = time.monotonic() + args.open_time
        while opened() != (args.slow, args.idle) and time.monotonic() < until:
            time.sleep(0.02)
        if args.hold:
            time.sleep(args.hold)
        opened_slow, opened_idle = opened()
        print("slowclients: all open" if (opened_slow, opened_idle) == (args.slow, args.idle)
              else "slowclients: %d slow and %d idle open" % (opened_slow, opened_idle), file=sys.stderr, flush=True)
        latencies = []
        for i in range(args.probes):
            status, ms, what = probe(args.host, args.port, args.path)
            if status == 200:
                latencies.append(round(ms, 2))
            else:
                print("slowclients: probe %d after %.0f ms: %s" % (i + 1, ms, what), file=sys.stderr)
        print(json.dumps({
            "slow": args.slow, "idle": args.idle, "opened_slow": opened_slow, "opened_idle": opened_idle,
            "probes": args.probes, "answered": len(latencies), "latencies_ms": latencies,
            "median_ms": round(statistics.median(latencies), 2) if latencies else None,
        }), flush=True)
        time.sleep(args.linger)
    finally:
        os.kill(child, signal.SIGTERM)
        os.waitpid(child, 0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
