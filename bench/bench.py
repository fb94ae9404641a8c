#!/usr/bin/python3
"""Measuring helper of scripts/bench.sh: it drives the service through its
control module on loopback and reads what the service and its FFmpeg
children cost from /proc. Every loop here is bounded in count and in time.

usage: bench.py <command> [options]; each command prints one JSON object.
  sample    resident and private memory, threads, descriptors, CPU of one
            core (in nanoseconds) and wake-ups over a window: of the service
            (and of each of its threads) and the mean of its FFmpeg children
  start     starts channels one after the other and waits for their children
  stop      stops every child of the named channels
  overhead  channel starts, each timed from the service log
  burst     many channel starts at the same moment, then what became of them
            (and, with --log, when each began)
  cycles    start and stop of one channel, over and over
  monitor   live channels, and one full pass of the bitrate monitor over
            them timed from the service log, with what the service (per
            thread) and its children cost over it
  slow      control-module probe latency beside many slow and idle
            connections, through the harness's slow-client tool
  blocked   control-module probe latency, idle and beside channel starts
            whose input never answers, through the harness's blocked-starts
            tool
  table     the one table of a run, from the results of the others
"""

import argparse
import glob
import http.client
import json
import math
import os
import re
import statistics
import subprocess
import sys
import threading
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


# /proc -----------------------------------------------------------------------


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def stat_fields(path):
    """The fields of a stat file after the command name (field 3 on)."""
    text = read(path)
    close = text.rfind(")")
    return text[close + 2 :].split() if close >= 0 else []


def state_of(pid, tid=None):
    fields = stat_fields("/proc/%d/task/%d/stat" % (pid, tid) if tid else "/proc/%d/stat" % pid)
    return fields[0] if fields else None


def main_thread_alive(pid):
    """The service's first thread must still run: a process whose main
    thread has ended shows as <defunct> while its other threads serve."""
    return state_of(pid, pid) not in (None, "Z", "X")


def live_thread(pid):
    """A thread of the process that still runs, the main one first."""
    if main_thread_alive(pid):
        return pid
    for task in sorted(os.listdir("/proc/%d/task" % pid)):
        if state_of(pid, int(task)) not in (None, "Z", "X"):
            return int(task)
    return None


def memory_kb(pid):
    """Resident, private and private dirty memory, in kB, from smaps_rollup
    of a live thread. Private counts the clean pages of files that no other
    process maps at the moment (a library that the children or any other
    program on the machine also use is shared while they run), so it moves
    with what else runs; what the process itself has written is the dirty
    part."""
    tid = live_thread(pid)
    if tid is None:
        return None, None, None
    rss = private = dirty = 0
    for line in read("/proc/%d/task/%d/smaps_rollup" % (pid, tid)).splitlines():
        key, _, rest = line.partition(":")
        if key == "Rss":
            rss = int(rest.split()[0])
        elif key in ("Private_Clean", "Private_Dirty"):
            private += int(rest.split()[0])
            if key == "Private_Dirty":
                dirty = int(rest.split()[0])
    return rss, private, dirty


def thread_stats(pid):
    """tid -> (name, nanoseconds on CPU, context switches) of every thread
    of the process. The time is the first field of the thread's schedstat,
    counted by the scheduler in nanoseconds: a process that runs a few
    microseconds in a window still shows what it ran, where the clock ticks
    of its stat file (10 ms each) would read zero or one tick. A switch,
    voluntary or not, is one wake-up."""
    out = {}
    for task in glob.glob("/proc/%d/task/*" % pid):
        sched = read(task + "/schedstat").split()
        if not sched:
            continue
        woke = 0
        for line in read(task + "/status").splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                woke += int(line.split()[1])
        out[int(os.path.basename(task))] = (read(task + "/comm").strip(), int(sched[0]), woke)
    return out


def load_average():
    """The machine's 1-, 5- and 15-minute load averages."""
    return [float(x) for x in read("/proc/loadavg").split()[:3]]


def count_entries(path):
    try:
        return len(os.listdir(path))
    except OSError:
        return 0


def processes():
    """pid -> (state, parent pid, command name) of every process."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        text = read("/proc/%s/stat" % entry)
        open_, close = text.find("("), text.rfind(")")
        if open_ < 0 or close < 0:
            continue
        rest = text[close + 2 :].split()
        out[int(entry)] = (rest[0], int(rest[1]), text[open_ + 1 : close])
    return out


def ffmpeg_children(service):
    return sorted(p for p, (state, parent, name) in processes().items()
                  if parent == service and name == "ffmpeg" and state not in ("Z", "X"))


def zombies(service):
    """Children of the service that have ended and were not collected."""
    return sorted(p for p, (state, parent, _) in processes().items() if parent == service and state == "Z")


def lasting_zombies(service, grace=1.5):
    """Zombies still there after a grace: the reaper collects an ended child
    within moments, so only one that stays is a lost one."""
    first = zombies(service)
    if not first:
        return []
    time.sleep(grace)
    return sorted(set(first) & set(zombies(service)))


def children_cpu_ticks(pid):
    """CPU of the children that the process has collected (for the service
    while no channel stops: the probers it ran)."""
    fields = stat_fields("/proc/%d/stat" % pid)
    return int(fields[13]) + int(fields[14]) if len(fields) > 14 else 0


def window_start(pids, detail=()):
    """The beginning of a window over the processes; those in detail also get
    figures per thread at its end."""
    # Each process's window runs from its own reading to its own reading:
    # reading two hundred children takes a while.
    return time.monotonic(), {p: (time.monotonic(), thread_stats(p)) for p in pids}, set(detail)


def window_figures(start):
    """Per process of a window begun by window_start: memory, threads and
    descriptors at its end, CPU (per cent of one core, from the threads'
    nanoseconds) and wake-ups per second over it. A thread that ended within
    the window takes its time with it: threads_ended counts them."""
    _, before, detail = start
    out = {}
    for p, (began, then) in before.items():
        elapsed, now = time.monotonic() - began, thread_stats(p)
        rss, private, dirty = memory_kb(p)
        if rss is None or not now:
            continue
        per_thread = []
        for tid, (name, ns, woke) in sorted(now.items()):
            _, ns0, woke0 = then.get(tid, (name, 0, 0))
            per_thread.append({"tid": tid, "name": name, "cpu_ns": ns - ns0,
                               "cpu_pct": 100.0 * (ns - ns0) / 1e9 / elapsed, "wakeups": (woke - woke0) / elapsed})
        cpu_ns = sum(t["cpu_ns"] for t in per_thread)
        out[p] = {
            "rss_kb": rss,
            "private_kb": private,
            "dirty_kb": dirty,
            "clean_kb": private - dirty,
            "threads": count_entries("/proc/%d/task" % p),
            "fds": count_entries("/proc/%d/fd" % p),
            "cpu_ns": cpu_ns,
            "cpu_pct": 100.0 * cpu_ns / 1e9 / elapsed,
            "wakeups": sum(t["wakeups"] for t in per_thread),
            "threads_ended": sum(1 for tid in then if tid not in now),
        }
        if p in detail:
            out[p]["per_thread"] = per_thread
    return out


def figures(pids, seconds, detail=()):
    start = window_start(pids, detail)
    time.sleep(seconds)
    return window_figures(start)


# The control module -----------------------------------------------------------


def request(port, method, path, body=None, timeout=120):
    """(status, decoded JSON answer); status 0 when no answer came."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = None if body is None else json.dumps(body)
        headers = {"Content-Type": "application/json"} if data is not None else {}
        conn.request(method, path, body=data, headers=headers)
        answer = conn.getresponse()
        text = answer.read()
        try:
            return answer.status, json.loads(text)
        except ValueError:
            return answer.status, None
    finally:
        conn.close()


OUTPUTS = ("hd", "sd")


def channel(uid, clip, outputs=OUTPUTS, live=False):
    """A looping channel whose outputs each publish the clip; the bitrate
    monitor probes the outputs of a live one on every pass."""
    pipes = [{"name": name, "vbitrate": 1000000 >> i, "dvr": False} for i, name in enumerate(outputs)]
    settings = {"uid": uid, "live": live, "packetizer": "x", "in": [{"uri": clip}],
                "out": [{"type": "rtmp"}], "pipes": pipes}
    return {"settings": settings, "numberOfPipes": len(pipes), "typeRun": "looping"}


def entry(port, uid):
    status, body = request(port, "GET", "/channels/" + uid)
    return body if status == 200 else None


def pids_of(port, uids):
    out = []
    for uid in uids:
        e = entry(port, uid)
        if e:
            out.extend(e.get("pidList", []))
    return out


def uid_list(prefix, first, last):
    return ["%s%03d" % (prefix, i) for i in range(first, last + 1)]


def alive(pid):
    return state_of(pid) not in (None, "Z", "X")


def cmdline(pid):
    return read("/proc/%d/cmdline" % pid).rstrip("\0").split("\0")


# Commands ----------------------------------------------------------------------


def cmd_sample(a):
    service = a.pid
    children = ffmpeg_children(service)
    got = figures([service] + children, a.window, detail=[service])
    result = {"window_s": a.window, "main_thread_alive": main_thread_alive(service),
              "service": got.get(service), "zombies": lasting_zombies(service)}
    kids = [got[p] for p in children if p in got]
    result["children"] = len(kids)
    result["children_asked"] = a.channels * len(OUTPUTS)
    if kids:
        result["child_mean"] = {k: statistics.fmean(c[k] for c in kids) for k in kids[0]}
    return result


def start_channels(a, uids, live=False):
    """Starts the channels one after the other within the bound; the uids
    that did not start."""
    failed = []
    deadline = time.monotonic() + a.limit
    for uid in uids:
        if time.monotonic() > deadline:
            failed.append(uid)
            continue
        status, body = request(a.port, "POST", "/channels/start", channel(uid, a.clip, live=live))
        if status != 200 or not body or not body.get("started"):
            failed.append(uid)
    return failed


def cmd_start(a):
    uids = uid_list(a.prefix, a.first, a.last)
    failed = start_channels(a, uids)
    return {"asked": len(uids), "started": len(uids) - len(failed), "failed": failed}


def cmd_stop(a):
    pids = pids_of(a.port, uid_list(a.prefix, a.first, a.last))
    status, body = request(a.port, "POST", "/pipes/stop", {"pids": pids}, timeout=300)
    return {"stopped": len(pids), "status": status, "answer": body if status != 200 else None}


STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),(\d{3}) DEBUG Rotating Log: (.*)$")


def stamped(line):
    """(time in seconds, message) of one of the log's timestamped copies,
    None for any other line (every message also stands bare)."""
    m = STAMP.match(line.rstrip("\n"))
    if not m:
        return None
    seconds = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
    return seconds + int(m.group(2)) / 1000.0, m.group(3)


def layout_lines(log):
    """(time in seconds, message) of the log's timestamped copies."""
    with open(log, errors="replace") as f:
        return [x for x in map(stamped, f) if x]


class LogTail:
    """The timestamped lines that the service appends to its log from now
    on. The log is rotated by renaming it: the file already open is read to
    its end before the new one is opened."""

    def __init__(self, path):
        self.path = path
        self.file = open(path, "rb")
        self.file.seek(0, os.SEEK_END)
        self.rest = b""

    def lines(self):
        out = []
        while True:
            data = self.rest + self.file.read()
            *whole, self.rest = data.split(b"\n")
            out.extend(x for x in (stamped(w.decode(errors="replace")) for w in whole) if x)
            try:
                moved = os.stat(self.path).st_ino != os.fstat(self.file.fileno()).st_ino
            except OSError:
                moved = False  # between the rename and the first line of the new file
            if not moved:
                return out
            self.file.close()
            self.file = open(self.path, "rb")
            self.rest = b""

    def close(self):
        self.file.close()


def start_timing(lines, uid):
    """From the request to the first child's start, and the prober's runs
    between, in ms, as the log shows them for the start of uid; with the two
    parts of what is left: up to the media-server check's answer, and from
    the prober's end to the child."""
    steps = (
        ("request", lambda m: m.startswith("Init Flow: UID = %s," % uid)),
        ("checked", lambda m: m in ("Server SRS ativo.", "Server SRS inativo.")),
        ("probe", lambda m: m.startswith("Chamando FFprobe: ")),
        ("probed", lambda m: m == "Discover Streams IDs: UID = " + uid),
        ("child", lambda m: m.startswith("UID: %s, PID: " % uid)),
    )
    marks = {}
    for t, message in lines:
        name, test = steps[len(marks)]
        if test(message):
            marks[name] = t
            if len(marks) == len(steps):
                break
    if len(marks) < len(steps):
        return None
    ms = lambda a, b: (marks[b] - marks[a]) * 1000
    total, prober = ms("request", "child"), ms("probe", "probed")
    return {"total_ms": round(total, 1), "prober_ms": round(prober, 1), "overhead_ms": round(total - prober, 1),
            "srs_check_ms": round(ms("request", "checked"), 1), "after_probe_ms": round(ms("probed", "child"), 1)}


def cmd_overhead(a):
    uids = uid_list(a.prefix, 1, a.count)
    deadline = time.monotonic() + a.limit
    for uid in uids:
        if time.monotonic() > deadline:
            break
        request(a.port, "POST", "/channels/start", channel(uid, a.clip))
        pids = pids_of(a.port, [uid])
        request(a.port, "POST", "/pipes/stop", {"pids": pids})
        time.sleep(a.pause)
    lines = layout_lines(a.log)
    runs = [r for r in (start_timing(lines, uid) for uid in uids) if r]
    result = {"asked": len(uids), "runs": runs}
    if runs:
        result["median_ms"] = statistics.median(r["overhead_ms"] for r in runs)
        result["median_total_ms"] = statistics.median(r["total_ms"] for r in runs)
        result["median_prober_ms"] = statistics.median(r["prober_ms"] for r in runs)
        result["median_srs_check_ms"] = statistics.median(r["srs_check_ms"] for r in runs)
        result["median_after_probe_ms"] = statistics.median(r["after_probe_ms"] for r in runs)
    result["check_pipeline_ms"] = pipeline_ms(a.count)
    return result


def pipeline_ms(count):
    """The media-server check's fixed shell pipeline run by itself, median in
    ms: what the check costs on this machine before the service does
    anything of its own."""
    times = []
    for _ in range(max(count, 1)):
        began = time.monotonic()
        subprocess.run(["/bin/sh", "-c", "ps aux | grep srs > /dev/null"], stdin=subprocess.DEVNULL)
        times.append((time.monotonic() - began) * 1000)
    return round(statistics.median(times), 1)


def burst_begins(lines, uids):
    """When each start of the burst began, as the log shows it (its "Init
    Flow" line, written once a worker has taken the request): how many began
    within 1 s of the first, and the spread from the first to the last."""
    wanted = {"Init Flow: UID = %s," % uid for uid in uids}
    began = {}
    for t, message in lines:
        head = message.split(",", 1)[0] + ","
        if head in wanted and head not in began:
            began[head] = t
    if not began:
        return {"began": 0}
    first = min(began.values())
    return {"began": len(began), "began_within_1s": sum(1 for t in began.values() if t - first <= 1.0),
            "began_spread_s": round(max(began.values()) - first, 2)}


def cmd_burst(a):
    uids = uid_list(a.prefix, 1, a.count)
    tail = LogTail(a.log) if a.log else None
    gate = threading.Barrier(len(uids) + 1)
    outcome = {}
    finished = {}

    def one(uid):
        conn = http.client.HTTPConnection("127.0.0.1", a.port, timeout=a.limit)
        data = json.dumps(channel(uid, a.clip))
        try:
            gate.wait(timeout=30)
        except threading.BrokenBarrierError:
            outcome[uid] = "not sent"
            return
        try:
            conn.connect()
        except ConnectionRefusedError:
            outcome[uid] = "refused"
            return
        except OSError as e:
            outcome[uid] = "connect: %s" % e
            return
        try:
            conn.request("POST", "/channels/start", body=data, headers={"Content-Type": "application/json"})
            answer = conn.getresponse()
            body = answer.read()
            started = answer.status == 200 and json.loads(body).get("started") is True
            outcome[uid] = "started" if started else "answered %d" % answer.status
        except (OSError, http.client.HTTPException, ValueError) as e:
            outcome[uid] = "no answer: %s" % e
        finally:
            finished[uid] = time.monotonic()
            conn.close()

    workers = [threading.Thread(target=one, args=(uid,), daemon=True) for uid in uids]
    for w in workers:
        w.start()
    gate.wait(timeout=30)
    began = time.monotonic()
    for w in workers:
        w.join(timeout=max(0.0, began + a.limit + 5 - time.monotonic()))
    wall = (max(finished.values()) if finished else time.monotonic()) - began

    # What the registry and the process table hold afterwards.
    status, known = request(a.port, "GET", "/channels")
    known = set(known or [])
    lost_entries, registered = [], set()
    for uid in uids:
        e = entry(a.port, uid) if uid in known else None
        complete = (e is not None and e.get("typeRun") == "looping" and e.get("settings", {}).get("uid") == uid
                    and len(e.get("pidList", [])) == 2)
        if not complete:
            lost_entries.append(uid)
        for pid in (e or {}).get("pidList", []):
            args = cmdline(pid) if alive(pid) else []
            if args and args[-1].startswith("rtmp://127.0.0.1:1915/%s/" % uid):
                registered.add(pid)
    running = set(ffmpeg_children(a.pid))
    expected = 2 * len(uids)
    counts = {}
    for uid, what in outcome.items():
        counts[what] = counts.get(what, 0) + 1
    begins = {}
    if tail:
        begins = burst_begins(tail.lines(), uids)
        tail.close()
    return {
        **begins,
        "count": len(uids),
        "answered": sum(1 for w in outcome.values() if w.startswith(("started", "answered"))),
        "started": counts.get("started", 0),
        "refused": counts.get("refused", 0),
        "outcomes": counts,
        "lost_entries": len(lost_entries),
        "lost_entry_uids": lost_entries[:10],
        "lost_children": expected - len(registered),
        "unregistered_children": len(running - registered),
        "wall_s": round(wall, 2),
        "zombies": lasting_zombies(a.pid),
    }


def slope(points):
    """Least-squares growth of y per x."""
    n = len(points)
    if n < 2:
        return None
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else None


def cmd_cycles(a):
    deadline = time.monotonic() + a.limit
    seen = set()
    memory = []  # (cycle, private kB, private dirty kB) after the cycle's stop
    failed = 0
    failed_stops = []
    most_zombies = 0
    for cycle in range(1, a.count + 1):
        if time.monotonic() > deadline:
            break
        status, body = request(a.port, "POST", "/channels/start", channel(a.uid, a.clip))
        pids = [p for p in (body or {}).get("pidList", []) if p not in seen]
        if status != 200 or not body.get("started"):
            failed += 1
        seen.update(pids)
        status, body = request(a.port, "POST", "/pipes/stop", {"pids": pids})
        if status != 200:
            failed_stops.append(body)
        _, private, dirty = memory_kb(a.pid)
        memory.append((cycle, private, dirty))
        if cycle % 25 == 0:
            most_zombies = max(most_zombies, len(zombies(a.pid)))
    counted = [m for m in memory if m[0] > a.skip]
    growth = slope([(c, p) for c, p, _ in counted])
    dirty_growth = slope([(c, d) for c, _, d in counted])
    first = counted[0] if counted else (None, None, None)
    last = counted[-1] if counted else (None, None, None)
    return {
        "cycles": len(memory),
        "asked": a.count,
        "failed_starts": failed,
        "failed_stops": len(failed_stops),
        "failed_stop_answers": failed_stops[:3],
        "skip": a.skip,
        "growth_kb_per_cycle": None if growth is None else round(growth, 3),
        "dirty_growth_kb_per_cycle": None if dirty_growth is None else round(dirty_growth, 3),
        "private_kb_first": first[1],
        "private_kb_last": last[1],
        "dirty_kb_first": first[2],
        "dirty_kb_last": last[2],
        "zombies_seen": most_zombies,
        "zombies_at_end": lasting_zombies(a.pid),
        "main_thread_alive": main_thread_alive(a.pid),
        "trace": memory[:: max(1, len(memory) // 40)],
    }


MONITOR_CHANNEL = "Monitorando Bitrate: UID = "
MONITOR_FAILED = "ERRO: não conseguiu acessar chaves."


def time_bitrate(settings):
    try:
        with open(settings) as f:
            return json.load(f).get("timeBitrate")
    except (OSError, ValueError):
        return None


def cmd_monitor(a):
    """Live channels, some whose children are then stopped, and one full
    pass of the bitrate monitor over them, begun after all of them run. The
    monitor logs each live channel it visits and, per output, the bitrate
    line after the probe (and the frame-rate line after a measured one): an
    output's time is from the line before its bitrate line to that line."""
    publishing = uid_list(a.prefix, 1, a.count)
    ended = uid_list(a.ended_prefix, 1, a.ended)
    failed = start_channels(a, publishing, live=True)
    failed_ended = start_channels(a, ended, live=True)
    request(a.port, "POST", "/pipes/stop", {"pids": pids_of(a.port, ended)})
    running = [u for u in publishing if u not in failed] + [u for u in ended if u not in failed_ended]
    result = {"asked": len(publishing), "started": len(publishing) - len(failed), "ended_uids": ended,
              "ended_started": len(ended) - len(failed_ended), "outputs": len(OUTPUTS), "failed": failed + failed_ended,
              "time_bitrate_s": time_bitrate(a.settings), "visits": [], "complete": False}
    if not running:
        return result
    # The streams need a moment to reach the media server; a pass already
    # under way may have begun before the last channel was there.
    time.sleep(a.settle)
    tail = LogTail(a.log)
    deadline = time.monotonic() + a.limit
    first, last = running[0], running[-1]
    current, index, mark, began, window, children = None, 0, None, None, None, []
    try:
        while time.monotonic() < deadline and not result["complete"]:
            for t, message in tail.lines():
                if message.startswith(MONITOR_CHANNEL):
                    uid = message[len(MONITOR_CHANNEL):]
                    if began is None and uid != first:
                        continue
                    if began is not None and uid == first:
                        result["failure"] = "a new pass began before the last channel was visited"
                        result["complete"] = True
                        break
                    if began is None:
                        began = t
                        children = ffmpeg_children(a.pid)
                        window = window_start([a.pid] + children, detail=[a.pid])
                        probers = children_cpu_ticks(a.pid)
                    current, index, mark = uid, 0, t
                elif began is None:
                    continue
                elif message.startswith("Bitrate: "):
                    result["visits"].append({"uid": current, "output": index, "s": round(t - mark, 3),
                                             "zero": message.startswith("Bitrate: 0 ")})
                    index, mark = index + 1, t
                    if current == last and index == len(OUTPUTS):
                        result["complete"] = True
                        result["pass_s"] = round(t - began, 3)
                        break
                elif message.startswith("FPS: "):
                    mark = t
                elif message == MONITOR_FAILED:
                    result["failure"] = "the pass ended at \"%s\" (channel %s, output %d)" % (message, current, index)
                    result["complete"] = True
                    break
            else:
                time.sleep(0.25)
    finally:
        tail.close()
    if window:
        elapsed = time.monotonic() - window[0]
        probers = children_cpu_ticks(a.pid) - probers
        got = window_figures(window)
        result["window_s"] = round(elapsed, 3)
        result["service"] = got.get(a.pid)
        kids = [got[p] for p in children if p in got]
        result["children"] = len(kids)
        if kids:
            result["child_mean"] = {k: statistics.fmean(c[k] for c in kids) for k in kids[0]}
        # The probers are collected children: their time is only known in
        # clock ticks, which over a whole pass are many.
        result["probers_ticks"] = probers
        result["probers_cpu_pct"] = 100.0 * result["probers_ticks"] / CLOCK_TICKS / elapsed
        result["probes_per_s"] = len(result["visits"]) / elapsed
    if began is None:
        result["failure"] = "no pass began within %g s" % a.limit
    elif "pass_s" not in result and "failure" not in result:
        result["failure"] = "the pass did not end within %g s" % a.limit
    result["main_thread_alive"] = main_thread_alive(a.pid)
    result["zombies"] = lasting_zombies(a.pid)
    return result


def cmd_slow(a):
    """The slow-client tool's one JSON line, with what was asked of it."""
    asked = {"asked_slow": a.slow, "asked_idle": a.idle, "asked_probes": a.probes}
    if not os.path.exists(a.tool):
        return dict(asked, skipped="no slow-client tool")
    args = ["/usr/bin/python3", a.tool, "--host", "127.0.0.1", "--port", str(a.port), "--slow", str(a.slow),
            "--idle", str(a.idle), "--probes", str(a.probes), "--path", "/capabilities"]
    try:
        run = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=a.limit)
    except subprocess.TimeoutExpired:
        return dict(asked, failure="the tool did not end within %g s" % a.limit)
    lines = run.stdout.strip().splitlines()
    try:
        # Its standard error says why a probe failed.
        return dict(asked, **json.loads(lines[-1]), main_thread_alive=main_thread_alive(a.pid),
                    tool_said=run.stderr[-600:])
    except (IndexError, ValueError):
        return dict(asked, failure="no result from the tool (exit %d): %s" % (run.returncode, run.stderr[-300:]))


def cmd_blocked(a):
    """The blocked-starts tool's one JSON line, with what was asked of it.
    Each probe may wait as long as a service that queues it behind the
    starts keeps it; the starts' answers are waited for, so that the rows
    after this one begin with no start in flight."""
    asked = {"asked_starts": a.starts, "asked_probes": a.probes}
    if not os.path.exists(a.tool):
        return dict(asked, skipped="no blocked-starts tool")
    args = ["/usr/bin/python3", a.tool, "--port", str(a.port), "--starts", str(a.starts), "--udp-base", "20000",
            "--prefix", "blk", "--idle-probes", str(a.probes), "--probes", str(a.probes),
            "--probing", str(min(a.starts, a.probing)), "--probe-timeout", "120", "--wait", str(max(0.0, a.limit - 60))]
    try:
        run = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=a.limit)
    except subprocess.TimeoutExpired:
        return dict(asked, failure="the tool did not end within %g s" % a.limit)
    try:
        return dict(asked, **json.loads(run.stdout.strip().splitlines()[-1]), main_thread_alive=main_thread_alive(a.pid))
    except (IndexError, ValueError):
        return dict(asked, failure="no result from the tool (exit %d): %s" % (run.returncode, run.stderr[-300:]))


def blocked_beside(b):
    """Every probe beside the starts, the stop among them, in milliseconds."""
    return b["probe_ms"] + ([b["stop_ms"]] if b.get("stop_status") == 200 else [])


def blocked_row(r, text_row):
    b = r.get("blocked")
    if not b:
        return
    label = "probe latency beside %d blocking channel starts" % b["asked_starts"]
    if b.get("skipped") or b.get("failure"):
        text_row(label, "not run (%s)" % b["skipped"] if b.get("skipped") else "failed: %s" % b["failure"])
        return
    beside = blocked_beside(b)
    text_row(label,
             "median %s ms" % num(statistics.median(beside) if beside else None),
             "idle: median %s ms" % num(b["idle_median_ms"]),
             "answered %d of %d probes and the stop" % (len(beside), b["probes"] + 1),
             "first %s ms, slowest %s ms" % (num(b["probe_ms"][0] if b["probe_ms"] else None),
                                             num(max(beside) if beside else None)),
             "/pipes/stop %s ms" % num(b["stop_ms"]),
             "starts answered %d of %d, the last after %s s" % (
                 sum(b["statuses"].values()), b["starts"], num(b["start_max_s"], "%.0f")))


def blocked_goal(r, line):
    b = r.get("blocked")
    text = "probe latency beside blocking channel starts (goal: median <= 100 ms, none over 1 s)"
    if not b or b.get("skipped") or b.get("failure"):
        line(None, "%s: %s" % (text, (b or {}).get("skipped") or (b or {}).get("failure") or "not run"))
        return
    beside = blocked_beside(b)
    ok = len(beside) == b["probes"] + 1 and statistics.median(beside) <= 100 and max(beside) <= 1000
    line(ok, "probe latency beside %d blocking channel starts: median %s ms, slowest %s ms, idle %s ms; %d of %d "
         "answered (goal: median <= 100 ms, none over 1 s, all answered)" % (
             b["asked_starts"], num(statistics.median(beside) if beside else None),
             num(max(beside) if beside else None), num(b["idle_median_ms"]), len(beside), b["probes"] + 1))


# The table ---------------------------------------------------------------------


def mb(kb):
    return "%.1f MB" % (kb / 1024.0) if kb is not None else "-"


def num(v, form="%.1f"):
    return form % v if v is not None else "-"


def significant(v, digits=2, decimals=0):
    """v with at least the given significant digits and decimals, in plain
    decimal form: 0.00042, 0.59, 12."""
    if v is None:
        return "-"
    if v == 0:
        return "%.*f" % (decimals, 0.0)
    return "%.*f" % (max(decimals, digits - 1 - math.floor(math.log10(abs(v)))), v)


def percent(v):
    return significant(v) + " %" if v is not None else "-"


def ratio(a, b):
    return significant(a / b, 2, 2) if a is not None and b else "-"


def shortfall(done, asked, what):
    """'' when a row ran all that was asked, else what it ran of it: such a
    row is shown, and no goal is judged on it."""
    if asked is None or done is None or done >= asked:
        return ""
    return "only %d of %d %s" % (done, asked, what)


def clean_kb(f):
    return f.get("clean_kb", f["private_kb"] - f["dirty_kb"])


def load_results(paths):
    r = {}
    for path in paths:
        with open(path) as f:
            r[os.path.basename(path).rsplit(".", 1)[0]] = json.load(f)
    return r


def load_shortfall(r, n):
    """What a row of n channels ran short of: channels started, children
    running."""
    s, start = r["n%d" % n], r.get("start%d" % n) or {}
    parts = [shortfall(start.get("started"), start.get("asked"), "channels started"),
             shortfall(s["children"], s.get("children_asked"), "children running")]
    return ", ".join(p for p in parts if p)


def monitor_shortfall(m):
    parts = [shortfall(m["started"], m["asked"], "live channels started"),
             shortfall(m["ended_started"], len(m["ended_uids"]), "channels to end started"), m.get("failure", "")]
    return ", ".join(p for p in parts if p)


def monitor_split(m):
    """The visits of the outputs that publish, and those of the channels
    whose children were stopped."""
    ended = set(m["ended_uids"])
    return [v for v in m["visits"] if v["uid"] not in ended], [v for v in m["visits"] if v["uid"] in ended]


def ratio_row(label, svc, kid):
    """The service against the mean child. No ratio of clean pages: the
    children map the same files, so theirs are shared, and near nothing,
    whenever two of them run."""
    svc, kid = svc or {}, kid or {}
    return (label, ratio(svc.get("rss_kb"), kid.get("rss_kb")), ratio(svc.get("dirty_kb"), kid.get("dirty_kb")), "-",
            ratio(svc.get("threads"), kid.get("threads")), ratio(svc.get("fds"), kid.get("fds")),
            ratio(svc.get("cpu_pct"), kid.get("cpu_pct")), ratio(svc.get("wakeups"), kid.get("wakeups")))


def load_text(x):
    """The 1-minute load average at a phase's start and end."""
    load = x.get("load") if isinstance(x, dict) else None
    return "%.1f to %.1f" % (load["before"][0], load["after"][0]) if load else "-"


def cmd_table(a):
    r = load_results(a.results)
    rows = []

    def process_row(label, f):
        if not f:
            rows.append((label,) + ("-",) * 7)
            return
        rows.append((label, mb(f["rss_kb"]), mb(f["dirty_kb"]), mb(clean_kb(f)), num(f["threads"], "%.0f"),
                     num(f["fds"], "%.0f"), percent(f["cpu_pct"]), num(f["wakeups"], "%.1f")))

    def text_row(*cells):
        rows.append(cells + ("",) * (8 - len(cells)))

    if "idle" in r:
        process_row("idle (no channel, %g s): service" % r["idle"]["window_s"], r["idle"]["service"])
    for n in sorted(int(k[1:]) for k in r if re.fullmatch(r"n\d+", k)):
        s = r["n%d" % n]
        short = load_shortfall(r, n)
        process_row("N = %d looping channels x %d outputs: service%s" % (n, len(OUTPUTS), " (%s)" % short if short else ""),
                    s["service"])
        process_row("N = %d: mean of its %d FFmpeg children" % (n, s["children"]), s.get("child_mean"))
        rows.append(ratio_row("N = %d: service / one child" % n, s["service"], s.get("child_mean")))
    if "overhead" in r:
        o = r["overhead"]
        runs = " ".join("%.1f" % x["overhead_ms"] for x in o["runs"])
        short = shortfall(len(o["runs"]), o.get("asked"), "timed starts")
        text_row("channel-start overhead beyond the prober, median of %d%s" % (len(o["runs"]),
                                                                              " (%s)" % short if short else ""),
                 "%s ms" % num(o.get("median_ms")),
                 "runs: %s ms" % runs,
                 "request to first child %s ms, prober %s ms" % (
                     num(o.get("median_total_ms")), num(o.get("median_prober_ms"))),
                 "of the rest: media-server check %s ms, prober's end to the child %s ms" % (
                     num(o.get("median_srs_check_ms")), num(o.get("median_after_probe_ms"))),
                 "the check's pipeline run alone %s ms" % num(o.get("check_pipeline_ms")))
    if "burst" in r:
        b = r["burst"]
        text_row("%d simultaneous starts" % b["count"], "answered %d" % b["answered"],
                 "lost entries %d" % b["lost_entries"], "lost children %d" % b["lost_children"],
                 "refused %d" % b["refused"], "wall %.1f s (load %s)" % (b["wall_s"], load_text(b)),
                 "unregistered children %d" % b["unregistered_children"],
                 "began within 1 s of the first %d" % b["began_within_1s"] if "began_within_1s" in b else "")
    if "cycles" in r:
        c = r["cycles"]
        short = shortfall(c["cycles"], c.get("asked"), "ran: the bound of time was reached")
        text_row("%d start-and-stop cycles of one channel%s" % (c.get("asked", c["cycles"]),
                                                                " (%s)" % short if short else ""),
                 "growth of private dirty %s kB/cycle after the first %d (dirty + clean %s)" % (
                     num(c["dirty_growth_kb_per_cycle"], "%.3f"), c["skip"], num(c["growth_kb_per_cycle"], "%.3f")),
                 "private %s -> %s (dirty %s -> %s)" % (mb(c["private_kb_first"]), mb(c["private_kb_last"]),
                                                       mb(c["dirty_kb_first"]), mb(c["dirty_kb_last"])),
                 "zombies at the end %d" % len(c["zombies_at_end"]), "most seen %d" % c["zombies_seen"],
                 "failed starts %d" % c["failed_starts"])
    if "slow" in r:
        s = r["slow"]
        label = "probe latency with %d slow and %d idle connections" % (s["asked_slow"], s["asked_idle"])
        if s.get("skipped") or s.get("failure"):
            text_row(label, "not run (%s)" % s["skipped"] if s.get("skipped") else "failed: %s" % s["failure"])
        else:
            short = slow_shortfall(s)
            lat = s.get("latencies_ms") or []
            text_row(label + (" (%s)" % short if short else ""),
                     "median %s ms" % num(s["median_ms"]) if s["answered"] else "no probe answered",
                     "answered %d of %d probes" % (s["answered"], s["probes"]),
                     "slowest %s ms" % num(max(lat) if lat else None),
                     "opened %d slow, %d idle" % (s["opened_slow"], s["opened_idle"]))
    blocked_row(r, text_row)
    if "monitor" in r:
        m = r["monitor"]
        live, ended = monitor_split(m)
        short = monitor_shortfall(m)
        process_row("bitrate monitor, one pass over %d live channels x %d outputs and %d whose children have "
                    "ended: service%s" % (m["asked"], m["outputs"], len(m["ended_uids"]), " (%s)" % short if short else ""),
                    m.get("service"))
        process_row("bitrate monitor pass: mean of the %d FFmpeg children" % m.get("children", 0), m.get("child_mean"))
        rows.append(ratio_row("bitrate monitor pass: service / one child", m.get("service"), m.get("child_mean")))
        threads = (m.get("service") or {}).get("per_thread") or []
        cells = ["%s: %s/s, %s" % (t["name"], num(t["wakeups"], "%.2f"), percent(t["cpu_pct"])) for t in threads]
        if len(cells) > 7:
            cells[6:] = ["; ".join(cells[6:])]
        text_row("bitrate monitor pass: the service's threads, wake-ups/s and CPU (%s probes/s)" % num(
            m.get("probes_per_s"), "%.2f"), *cells)
        per = [v["s"] for v in live]
        text_row("bitrate monitor pass, one probe at a time",
                 "pass %s s (load %s)" % (num(m.get("pass_s")), load_text(m)),
                 "per output: median %s s of %d publishing (%d measured)" % (
                     num(statistics.median(per) if per else None, "%.2f"), len(per),
                     sum(1 for v in live if not v["zero"])),
                 "the %d publishing outputs: %s s, timed" % (len(per), num(sum(per) if per else None, "%.0f")),
                 "channel whose children ended: %s s per pass (%d outputs)" % (
                     num(sum(v["s"] for v in ended) / m["ended_started"] if m["ended_started"] and ended else None),
                     len(ended)),
                 "probers' CPU %s (one core; %s ticks)" % (percent(m.get("probers_cpu_pct")),
                                                          num(m.get("probers_ticks"), "%d")),
                 "timeBitrate %s s" % num(m.get("time_bitrate_s"), "%g"))

    head = ("", "resident", "private dirty", "private clean", "threads", "descriptors", "CPU (one core)", "wake-ups/s")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()
    descriptors = descriptor_line(r)
    if descriptors:
        print(descriptors)
        print()
    wakeups = monitor_wakeup_line(r)
    if wakeups:
        print(wakeups)
        print()
    print(load_line(r))
    print()
    print(goals(r))
    return None


# The threads that run the bitrate monitor's probes: its own, which starts
# each prober and waits for it, and the reaper, woken by each prober's end
# (over the pass no other child ends).
PROBING_THREADS = ("monitoringBitra", "reaper")


def probing_wakeups(svc):
    """The wake-ups a second of the threads that run the probes, and of the
    service's other threads; none when the threads were not read."""
    threads = svc.get("per_thread") or []
    if not threads:
        return None, None
    probing = sum(t["wakeups"] for t in threads if t["name"].startswith(PROBING_THREADS))
    return probing, sum(t["wakeups"] for t in threads) - probing


def monitor_wakeup_line(r):
    """The service's wake-ups over the bitrate monitor's pass beside the
    probes it ran: each probe is one child started and one child ended."""
    m = r.get("monitor") or {}
    svc = m.get("service")
    if not svc or not m.get("probes_per_s"):
        return ""
    threads = svc.get("per_thread") or []
    monitor = [t for t in threads if t["name"].startswith("monitoringBitra")]
    probing, beyond = probing_wakeups(svc)
    return ("Wake-ups of the service over the bitrate monitor's pass at %d live channels: %.2f a second, beside %.2f "
            "probes a second (%.1f wake-ups a probe); the monitor's thread %s a second; the threads that run the "
            "probes (the monitor's and the reaper) %s a second (%s a probe), the service's other threads %s a second." % (
                m["asked"] + m["ended_started"], svc["wakeups"], m["probes_per_s"], svc["wakeups"] / m["probes_per_s"],
                num(monitor[0]["wakeups"], "%.2f") if monitor else "-", num(probing, "%.2f"),
                num(probing / m["probes_per_s"] if probing is not None else None, "%.1f"), num(beyond, "%.2f")))


PHASES = (("idle", "idle"), (r"n(\d+)", "N = %s"), (r"start(\d+)", "starts up to N = %s"),
          ("overhead", "start overhead"), ("burst", "simultaneous starts"), ("cycles", "start-and-stop cycles"),
          ("slow", "slow connections"), ("monitor", "bitrate monitor pass"))


def run_order(key):
    """Where a phase's results stand in a run: idle, the start overhead, the
    start and the sample of each channel count, then the other phases."""
    m = re.fullmatch(r"(start|n)(\d+)", key)
    if key in ("idle", "overhead"):
        return (0, key == "overhead", 0)
    if m:
        return (1, int(m.group(2)), 0 if m.group(1) == "start" else 1)
    names = [p for p, _ in PHASES]
    return (2, names.index(key) if key in names else len(names), 0)


def load_line(r):
    """The 1-minute load average at the start and the end of each phase."""
    parts = []
    for key, x in sorted(r.items(), key=lambda kv: run_order(kv[0])):
        name = key
        for pattern, label in PHASES:
            m = re.fullmatch(pattern, key)
            if m:
                name = label % m.groups() if m.groups() else label
                break
        parts.append("%s %s" % (name, load_text(x)))
    return "Load average (1 min) at the start and the end of each phase: %s." % "; ".join(parts)


def slow_shortfall(s):
    parts = [shortfall(s["opened_slow"], s["asked_slow"], "slow connections opened"),
             shortfall(s["opened_idle"], s["asked_idle"], "idle connections opened")]
    return ", ".join(p for p in parts if p)


def descriptor_line(r):
    """The service's open descriptors at each channel count, and what each
    running child adds to them beyond the idle service."""
    idle = (r.get("idle") or {}).get("service")
    counts = [(int(k[1:]), v) for k, v in r.items() if re.fullmatch(r"n\d+", k) and v.get("service")]
    if not idle or not counts:
        return ""
    counts.sort()
    n, top = counts[-1]
    each = (top["service"]["fds"] - idle["fds"]) / top["children"] if top["children"] else None
    return "Descriptors of the service: %d idle, %s; %s more per running FFmpeg child at N = %d." % (
        idle["fds"], ", ".join("%d at N = %d" % (v["service"]["fds"], k) for k, v in counts), num(each, "%.2f"), n)


def goals(r):
    """The service held against its goals: one line each, measured figure
    first. A row that ran short of what was asked judges no goal."""
    out = ["Goals:"]

    def line(ok, text, short=""):
        if short:
            out.append("- not judged: %s (%s)" % (text, short))
        else:
            out.append("- %s %s" % ("met:   " if ok else ("MISSED:" if ok is not None else "not measured:"), text))

    n100 = (r.get("n100") or {}).get("service")
    line(n100["private_kb"] <= 8192 if n100 else None,
         "private memory with 100 channels %s: dirty %s + clean %s (goal <= 8 MB)" % (
             mb(n100["private_kb"]), mb(n100["dirty_kb"]), mb(clean_kb(n100))) if n100 else
         "private memory with 100 channels (goal <= 8 MB)", load_shortfall(r, 100) if n100 else "")
    # Growth is what the process itself writes and keeps: the clean pages
    # come and go with what else maps the same files.
    c = r.get("cycles")
    g = c and c["dirty_growth_kb_per_cycle"]
    line(g is not None and g <= 0.1 if c else None,
         "growth of private dirty memory per start-and-stop cycle %s kB (goal <= 0.1 kB; dirty + clean %s kB)" % (
             num(g, "%.3f"), num(c and c["growth_kb_per_cycle"], "%.3f")),
         shortfall(c["cycles"], c.get("asked"), "cycles") if c else "")
    o = r.get("overhead")
    m = o and o.get("median_ms")
    pipeline = o and o.get("check_pipeline_ms")
    line(m is not None and m <= 10 if o else None, "start overhead beyond the prober %s ms (goal <= 10 ms)%s" % (
        num(m), "; the media-server check's fixed pipeline \"ps aux | grep srs\" takes %s ms here by itself" % num(
            pipeline) if pipeline is not None else ""), shortfall(len(o["runs"]), o.get("asked"), "timed starts") if o else "")
    b = r.get("burst")
    if b:
        ok = b["lost_entries"] == 0 and b["lost_children"] == 0 and b["refused"] == 0 and b["answered"] == b["count"]
        # An answer that started nothing (a 503, an error) is named with its count.
        others = "; ".join("%s: %d" % (k, v) for k, v in sorted(b["outcomes"].items()) if k != "started")
        others = " (%s)" % others if others else ""
        line(ok, "%d simultaneous starts: %d answered%s, %d lost entries, %d lost children, %d refused (goal: none "
             "lost, none refused)" % (b["count"], b["answered"], others, b["lost_entries"], b["lost_children"],
                                       b["refused"]),
             "%d not sent" % b["outcomes"]["not sent"] if b["outcomes"].get("not sent") else "")
    else:
        line(None, "simultaneous starts")
    s = r.get("slow")
    text = "probe latency with slow and idle connections (goal: median <= 100 ms)"
    if not s or s.get("skipped") or s.get("failure"):
        line(None, "%s: %s" % (text, (s or {}).get("skipped") or (s or {}).get("failure") or "not run"))
    else:
        ok = s["answered"] == s["probes"] and s.get("median_ms") is not None and s["median_ms"] <= 100
        line(ok, "probe latency with %d slow and %d idle connections: median %s ms, %d of %d probes answered "
             "(goal: median <= 100 ms, all answered)" % (s["asked_slow"], s["asked_idle"], num(s.get("median_ms")),
                                                        s["answered"], s["probes"]), slow_shortfall(s))
    blocked_goal(r, line)
    m = r.get("monitor") or {}
    svc = m.get("service")
    probing, beyond = probing_wakeups(svc) if svc else (None, None)
    text = "wake-ups of the service beyond the probes' own over the bitrate monitor's pass"
    if beyond is None:
        line(None, "%s (goal <= 1 a second)" % text)
    else:
        # The live channels asked and started, and the pass timed whole.
        short = shortfall(m.get("started", 0), m.get("asked"), "live channels")
        line(beyond <= 1, "%s at %d live channels: %.2f a second, the threads other than the monitor's and the reaper "
             "(goal <= 1 a second; the two probing threads %.2f a second, %.2f probes a second)" % (
                 text, m["asked"] + m["ended_started"], beyond, probing, m["probes_per_s"] or 0), short)
    seen = [len(x.get("zombies", [])) for x in r.values() if isinstance(x, dict) and "zombies" in x]
    if c:
        seen += [c["zombies_seen"], len(c["zombies_at_end"])]
    alive = all(x.get("main_thread_alive", True) for x in r.values() if isinstance(x, dict))
    line(max(seen, default=0) == 0, "zombies: at most %d at any sample (goal: none)" % max(seen, default=0))
    line(alive, "main thread of the service alive at every sample")
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)

    def command(name, **extra):
        c = sub.add_parser(name)
        c.add_argument("--port", type=int, default=5000)
        c.add_argument("--pid", type=int)
        c.add_argument("--clip")
        c.add_argument("--limit", type=float, default=600, help="bound in seconds")
        for flag, kind in extra.items():
            c.add_argument("--" + flag.replace("_", "-"), type=kind[0], default=kind[1])
        return c

    command("sample", window=(float, 10), channels=(int, 0))
    command("start", prefix=(str, "c"), first=(int, 1), last=(int, 1))
    command("stop", prefix=(str, "c"), first=(int, 1), last=(int, 1))
    command("overhead", prefix=(str, "o"), count=(int, 5), log=(str, ""), pause=(float, 0.5))
    command("burst", prefix=(str, "s"), count=(int, 100), log=(str, ""))
    command("cycles", uid=(str, "cycle"), count=(int, 1000), skip=(int, 50))
    command("monitor", prefix=(str, "l"), count=(int, 10), ended_prefix=(str, "d"), ended=(int, 1), settle=(float, 5), log=(str, ""), settings=(str, "/usr/local/etc/vum/dak.json"))
    command("slow", tool=(str, ""), slow=(int, 1000), idle=(int, 1000), probes=(int, 20))
    command("blocked", tool=(str, ""), starts=(int, 70), probes=(int, 20), probing=(int, 16))
    t = sub.add_parser("table")
    t.add_argument("results", nargs="*")
    a = p.parse_args()
    load_before = load_average()
    result = globals()["cmd_" + a.command](a)
    if isinstance(result, dict):
        # What else ran on the machine moves the times and the CPU figures.
        result["load"] = {"before": load_before, "after": load_average()}
    if result is not None:
        json.dump(result, sys.stdout)
        print()


if __name__ == "__main__":
    main()
