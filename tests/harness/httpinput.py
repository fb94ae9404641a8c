#!/usr/bin/python3
"""An HTTP input of channels that the test controls.

    httpinput.py --port P --file F

Serves the MPEG-TS file F at every path on 127.0.0.1:P, as long as the mode
is "serve". GET /control/<mode> sets the mode of the requests that follow:

    serve   the file, 200
    refuse  404 at once
    hold    a request of an ffmpeg child (a relay: the service's probers are
            ffprobe) is held unanswered; any other is refused

Leaving "hold" answers the held requests as the new mode answers. GET
/control/held lists the ids of the processes whose requests are held, one a
line. The process behind a request is found in /proc from the connection's
port, so the server belongs in the service's pid and network namespaces.
"""
import argparse
import http.server
import os
import shutil
import threading

lock = threading.Condition()
mode = "serve"
held = {}  # id of a held request -> pid of its process


def process_of(port, server_port):
    """The id and name of the process whose TCP connection to the server has
    this local port (a port may serve connections to other places too)."""
    inode = None
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and int(fields[2].split(":")[1], 16) == server_port:
                inode = fields[9]
                break
    if inode is None:
        return None, ""
    target = "socket:[%s]" % inode
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == target:
                    with open("/proc/%s/comm" % pid) as comm:
                        return int(pid), comm.read().strip()
        except OSError:
            continue
    return None, ""


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, text=""):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        global mode
        if self.path.startswith("/control/"):
            what = self.path[len("/control/"):]
            with lock:
                if what == "held":
                    return self.answer(200, "".join("%d\n" % pid for pid in held.values()))
                if what not in ("serve", "refuse", "hold"):
                    return self.answer(400, "no mode " + what)
                mode = what
                lock.notify_all()
            return self.answer(200, what + "\n")
        with lock:
            now = mode
        if now == "hold":
            pid, name = process_of(self.client_address[1], self.server.server_address[1])
            if name != "ffmpeg":
                return self.answer(404)
            key = object()
            with lock:
                held[key] = pid
                lock.wait_for(lambda: mode != "hold")
                del held[key]
                now = mode
        if now != "serve":
            return self.answer(404)
        self.send_response(200)
        self.send_header("Content-Type", "video/mp2t")
        self.send_header("Content-Length", str(os.path.getsize(self.server.file)))
        self.end_headers()
        try:
            with open(self.server.file, "rb") as media:
                shutil.copyfileobj(media, self.wfile)
        except OSError:
            pass  # the reader went away


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--file", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.file = args.file
    server.serve_forever()


if __name__ == "__main__":
    main()
