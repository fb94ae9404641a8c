#!/usr/bin/python3
"""An FTP server that misbehaves on purpose, for the upload's fault cases.

    hostile_ftp.py PORT LOG BEHAVIOUR [ARG]

Serves one user (any name, any password) on 127.0.0.1:PORT from a tree kept
in memory, below "/" with the folder "/in" already there. Every command it
receives goes to LOG as "<- COMMAND", and what it does with a transfer as a
line of its own. BEHAVIOUR:

    keeps-part N  STOR reads the whole file but keeps its first N bytes, and
                  still answers 226; SIZE tells what it kept.
    cuts-off N    STOR reads the first N bytes, closes the data connection
                  and answers 226; SIZE tells what it kept.
    no-size       stores whole, and answers SIZE with 502.
    grows N       stores whole, and SIZE tells N bytes more than it kept.
    long-list N   NLST sends N bytes of names ("LIST sent" or "LIST cut").
"""
import os
import posixpath
import socket
import sys
import threading

port, log_path, behaviour = int(sys.argv[1]), sys.argv[2], sys.argv[3]
arg = int(sys.argv[4]) if len(sys.argv) > 4 else 0

folders = {"/", "/in"}
files = {}  # path -> bytes kept
lock = threading.Lock()
log = open(log_path, "a", buffering=1)


def note(line):
    with lock:
        log.write(line + "\n")


class Session:
    def __init__(self, conn):
        self.conn = conn
        self.reader = conn.makefile("rb")
        self.cwd = "/"
        self.passive = None

    def reply(self, text):
        self.conn.sendall((text + "\r\n").encode())

    def path(self, name):
        return posixpath.normpath(posixpath.join(self.cwd, name))

    def data(self):
        if self.passive is None:
            return None
        self.passive.settimeout(60)
        try:
            conn, _ = self.passive.accept()
        finally:
            self.passive.close()
            self.passive = None
        return conn

    def run(self):
        self.reply("220 hostile ready")
        for raw in self.reader:
            line = raw.decode(errors="replace").rstrip("\r\n")
            note("<- " + line)
            cmd, _, rest = line.partition(" ")
            cmd = cmd.upper()
            handler = getattr(self, "do_" + cmd, None)
            if handler is None:
                self.reply("502 not implemented")
            elif handler(rest) is False:
                return

    def do_USER(self, _):
        self.reply("331 password")

    def do_PASS(self, _):
        self.reply("230 in")

    def do_PWD(self, _):
        self.reply('257 "%s"' % self.cwd)

    def do_TYPE(self, _):
        self.reply("200 type")

    def do_REST(self, _):
        self.reply("350 rest")

    def do_QUIT(self, _):
        self.reply("221 bye")
        return False

    def do_CWD(self, rest):
        target = self.path(rest)
        if target in folders:
            self.cwd = target
            self.reply("250 ok")
        else:
            self.reply("550 no such folder")

    def do_MKD(self, rest):
        target = self.path(rest)
        with lock:
            folders.add(target)
        self.reply('257 "%s" made' % target)

    def do_EPSV(self, _):
        self.passive = socket.socket()
        self.passive.bind(("127.0.0.1", 0))
        self.passive.listen(1)
        self.reply("229 passive (|||%d|)" % self.passive.getsockname()[1])

    def do_SIZE(self, rest):
        target = self.path(rest)
        if behaviour == "no-size":
            self.reply("502 no SIZE here")
        elif target in files:
            self.reply("213 %d" % (files[target] + (arg if behaviour == "grows" else 0)))
        else:
            self.reply("550 no such file")

    def do_NLST(self, _):
        conn = self.data()
        if conn is None:
            self.reply("425 no data connection")
            return
        self.reply("150 list")
        try:
            if behaviour == "long-list":
                chunk = b"".join(b"name-%09d\r\n" % i for i in range(4096))
                sent = 0
                while sent < arg:
                    conn.sendall(chunk)
                    sent += len(chunk)
                note("LIST sent")
            else:
                names = sorted(posixpath.basename(p) for p in folders | set(files)
                               if p != "/" and posixpath.dirname(p) == self.cwd)
                conn.sendall(b"".join(n.encode() + b"\r\n" for n in names))
        except OSError:
            note("LIST cut")
        finally:
            conn.close()
        self.reply("226 listed")

    def do_STOR(self, rest):
        target = self.path(rest)
        conn = self.data()
        if conn is None:
            self.reply("425 no data connection")
            return
        self.reply("150 send")
        received = 0
        while behaviour != "cuts-off" or received < arg:
            block = conn.recv(65536 if behaviour != "cuts-off" else arg - received)
            if not block:
                break
            received += len(block)
        conn.close()
        kept = min(received, arg) if behaviour == "keeps-part" else received
        with lock:
            files[target] = kept
        note("STORED %s %d of %d" % (target, kept, received))
        self.reply("226 stored")


def serve(conn):
    try:
        Session(conn).run()
    except OSError:
        pass
    finally:
        conn.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(8)
while True:
    client, _ = listener.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
