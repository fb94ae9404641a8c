#!/usr/bin/python3
"""RTMP front of the media-server stand-in.

nginx's RTMP module serves only the applications named in its configuration,
and reloading nginx with a new one leaves every stream being published at
that moment out of reach of new readers (they land in the new worker, the
stream stays in the old one). So the stand-in gives each channel uid (the
RTMP application, the first part of rtmp://127.0.0.1:1915/<uid>/<name>) an
nginx of its own, started the first time a client names that uid, and this
front takes the connections on 127.0.0.1:1915 and 127.0.0.1:1925: it answers
the client's handshake, reads the application from the client's connect
command, and relays the connection, from the connect on, to the channel's
nginx, which listens on a free loopback port of its own. Publishers and
readers of one uid thus always meet in the same server, whichever of the two
ports they use.

The stand-in lives as long as its HTTP nginx (logs/nginx.pid): when that one
is gone, or this front gets SIGTERM, it stops the channels' nginx servers and
ends.

usage: rtmp-router <installation folder>
"""

import asyncio
import os
import re
import signal
import socket
import sys
import time

PORTS = (1915, 1925)
HANDSHAKE_SIZE = 1536
# Bytes a client may send after its handshake before its connect command.
CONNECT_LIMIT = 65536
CONNECT_TIMEOUT = 10
# A uid becomes a folder name and a word of an nginx configuration: the
# stand-in serves the uids made of these characters only.
UID = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9_.-]*")

PREFIX = ""
starting = {}  # uid -> asyncio.Lock, so one nginx is started per uid
ports = {}  # uid -> the loopback port of its nginx


def log(message):
    print(time.strftime("%Y-%m-%d %H:%M:%S"), message, file=sys.stderr, flush=True)


class NotServed(Exception):
    """A connection that the stand-in does not relay."""


# Reading the connect command -------------------------------------------------


class Amf0:
    """The few AMF0 values of a connect command."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise NotServed("the connect command ends early")
        part = self.data[self.pos : self.pos + n]
        self.pos += n
        return part

    def byte(self):
        return self.take(1)[0]

    def string(self, size=2):
        return self.take(int.from_bytes(self.take(size), "big")).decode("utf-8", "replace")

    def skip_properties(self):
        while True:
            if self.string() == "" and self.data[self.pos : self.pos + 1] == b"\x09":
                self.pos += 1
                return
            self.skip(self.byte())

    def skip(self, marker):
        if marker == 0x00:  # number
            self.take(8)
        elif marker == 0x01:  # boolean
            self.take(1)
        elif marker == 0x02:  # string
            self.string()
        elif marker == 0x03:  # object
            self.skip_properties()
        elif marker in (0x05, 0x06):  # null, undefined
            pass
        elif marker == 0x08:  # ECMA array
            self.take(4)
            self.skip_properties()
        elif marker == 0x0A:  # strict array
            for _ in range(int.from_bytes(self.take(4), "big")):
                self.skip(self.byte())
        elif marker == 0x0B:  # date
            self.take(10)
        elif marker == 0x0C:  # long string
            self.string(4)
        else:
            raise NotServed("the connect command holds an AMF0 value of kind %d" % marker)


def connect_application(message):
    """The "app" of a connect command; None for any other command."""
    amf = Amf0(message)
    if amf.byte() != 0x02 or amf.string() != "connect":
        return None
    if amf.byte() != 0x00:
        raise NotServed("the connect command has no transaction id")
    amf.take(8)
    if amf.byte() != 0x03:
        raise NotServed("the connect command has no command object")
    while True:
        key = amf.string()
        marker = amf.byte()
        if key == "" and marker == 0x09:
            raise NotServed("the connect command names no application")
        if key == "app":
            if marker != 0x02:
                raise NotServed("the application of the connect command is not a text")
            return amf.string()
        amf.skip(marker)


async def read_connect(reader, received):
    """Reads the client's chunks up to its connect command, keeping every byte
    in received, and returns the command's application."""

    async def take(n):
        part = await reader.readexactly(n)
        received.extend(part)
        if len(received) > CONNECT_LIMIT:
            raise NotServed("no connect command in the first %d bytes" % CONNECT_LIMIT)
        return part

    chunk_size = 128
    streams = {}  # chunk stream id -> the message being received on it
    while True:
        first = (await take(1))[0]
        fmt, csid = first >> 6, first & 0x3F
        if csid == 0:
            csid = 64 + (await take(1))[0]
        elif csid == 1:
            extra = await take(2)
            csid = 64 + extra[0] + 256 * extra[1]
        stream = streams.setdefault(csid, {"length": 0, "type": 0, "extended": False, "body": bytearray()})
        if fmt < 3:
            header = await take((11, 7, 3)[fmt])
            if fmt < 2:
                stream["length"] = int.from_bytes(header[3:6], "big")
                stream["type"] = header[6]
            stream["extended"] = header[0:3] == b"\xff\xff\xff"
        if stream["extended"]:
            await take(4)
        body = stream["body"]
        body.extend(await take(min(chunk_size, stream["length"] - len(body))))
        if len(body) < stream["length"]:
            continue
        message, kind = bytes(body), stream["type"]
        stream["body"] = bytearray()
        if kind == 1 and len(message) >= 4:  # set chunk size
            chunk_size = max(1, int.from_bytes(message[:4], "big") & 0x7FFFFFFF)
        elif kind in (17, 20):  # command, AMF3 (one format byte first) or AMF0
            application = connect_application(message[1:] if kind == 17 else message)
            if application is not None:
                return application


def channel_uid(application):
    """The uid of a connect's application, as nginx's RTMP module reads it."""
    uid = application.split("?", 1)[0]
    if uid.endswith("/_definst_"):
        uid = uid[: -len("/_definst_")]
    elif uid.endswith("/"):
        uid = uid[:-1]
    if not UID.fullmatch(uid):
        raise NotServed("the stand-in serves uids of letters, digits, '-', '_' and '.' only, not %r" % uid)
    return uid


# The channels' servers -------------------------------------------------------


def channel_folder(uid):
    return os.path.join(PREFIX, "channels", uid)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def start_channel_server(uid):
    """Starts the channel's nginx on a free loopback port and returns the port.
    (A unix socket would not do: nginx's RTMP module makes no HLS of a stream
    published over one.)"""
    folder = channel_folder(uid)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(PREFIX, "conf", "channel.conf.in")) as f:
        template = f.read().replace("@PREFIX@", PREFIX).replace("@FOLDER@", folder).replace("@UID@", uid)
    for _ in range(5):
        port = free_port()
        with open(os.path.join(folder, "nginx.conf"), "w") as f:
            f.write(template.replace("@PORT@", str(port)))
        with open(os.path.join(folder, "start.log"), "ab") as out:
            nginx = await asyncio.create_subprocess_exec(
                "nginx", "-p", PREFIX + "/", "-e", os.path.join(folder, "error.log"),
                "-c", os.path.join(folder, "nginx.conf"),
                stdin=asyncio.subprocess.DEVNULL, stdout=out, stderr=out)
            status = await nginx.wait()
        if status == 0:
            log("channel %s: nginx started on 127.0.0.1:%d" % (uid, port))
            return port
        # Another program may have taken the port meanwhile: try another.
    raise NotServed("the nginx of channel %s did not start, see %s/start.log" % (uid, folder))


async def channel_server(uid):
    """A connection to the channel's nginx, started when it does not run."""
    loop = asyncio.get_running_loop()
    async with starting.setdefault(uid, asyncio.Lock()):
        if uid in ports:
            try:
                return await asyncio.open_connection("127.0.0.1", ports[uid])
            except OSError:
                del ports[uid]
        port = await start_channel_server(uid)
        ports[uid] = port
        deadline = loop.time() + 10
        while True:
            try:
                return await asyncio.open_connection("127.0.0.1", port)
            except OSError:
                if loop.time() > deadline:
                    raise NotServed("the nginx of channel %s takes no connection" % uid)
                await asyncio.sleep(0.05)


# Relaying --------------------------------------------------------------------


async def answer_handshake(reader, writer):
    c0c1 = await reader.readexactly(1 + HANDSHAKE_SIZE)
    if c0c1[0] != 3:
        raise NotServed("RTMP version %d" % c0c1[0])
    # A zero version in S1 tells the client that the handshake carries no
    # digest, so it checks none.
    s1 = int(time.time()).to_bytes(4, "big") + bytes(4) + os.urandom(HANDSHAKE_SIZE - 8)
    writer.write(b"\x03" + s1 + c0c1[1:])
    await writer.drain()
    await reader.readexactly(HANDSHAKE_SIZE)


async def make_handshake(reader, writer):
    writer.write(b"\x03" + bytes(8) + os.urandom(HANDSHAKE_SIZE - 8))
    s0s1 = await reader.readexactly(1 + HANDSHAKE_SIZE)
    await reader.readexactly(HANDSHAKE_SIZE)
    writer.write(s0s1[1:])


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def relay(client_reader, client_writer):
    port = client_writer.get_extra_info("sockname")[1]
    server_writer = None
    try:
        received = bytearray()
        await asyncio.wait_for(answer_handshake(client_reader, client_writer), CONNECT_TIMEOUT)
        application = await asyncio.wait_for(read_connect(client_reader, received), CONNECT_TIMEOUT)
        uid = channel_uid(application)
        server_reader, server_writer = await channel_server(uid)
        await asyncio.wait_for(make_handshake(server_reader, server_writer), CONNECT_TIMEOUT)
        server_writer.write(bytes(received))
        await server_writer.drain()
        await asyncio.gather(pipe(client_reader, server_writer), pipe(server_reader, client_writer))
    except asyncio.IncompleteReadError:
        pass  # a client that only tests the port, or leaves early
    except Exception as e:  # one connection's failure never ends the front
        log("port %d: connection not relayed: %s" % (port, str(e) or type(e).__name__))
    finally:
        client_writer.close()
        if server_writer is not None:
            server_writer.close()


# Life of the stand-in --------------------------------------------------------


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def stop_nginx(pid_file, mark):
    """Stops the nginx master of a pid file, when that process is still an
    nginx whose command line holds mark (a pid file can outlive its process,
    and the number be taken by another)."""
    pid = read_pid(pid_file)
    if pid is None:
        return
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            command = f.read()  # nginx shows "nginx: master process nginx -p ..."
    except OSError:
        return
    if command.startswith(b"nginx") and mark.encode() in command:
        os.kill(pid, signal.SIGTERM)


def stop_channel_servers():
    folder = os.path.join(PREFIX, "channels")
    for uid in os.listdir(folder) if os.path.isdir(folder) else []:
        stop_nginx(os.path.join(folder, uid, "nginx.pid"), os.path.join(folder, uid, "nginx.conf"))


async def main():
    global PREFIX
    PREFIX = os.path.abspath(sys.argv[1])
    # Servers of an earlier front are unknown to this one.
    stop_channel_servers()
    http_pid_file = os.path.join(PREFIX, "logs", "nginx.pid")

    loop = asyncio.get_running_loop()
    done = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, lambda: done.done() or done.set_result("SIGTERM"))

    servers = [await asyncio.start_server(relay, "127.0.0.1", port, reuse_address=True) for port in PORTS]
    with open(os.path.join(PREFIX, "logs", "router.pid"), "w") as f:
        f.write("%d\n" % os.getpid())
    log("taking RTMP connections on 127.0.0.1:%s" % " and :".join(str(p) for p in PORTS))

    http_pid = None
    for _ in range(50):
        http_pid = read_pid(http_pid_file)
        if http_pid is not None:
            break
        await asyncio.sleep(0.1)
    while not done.done():
        if http_pid is None or not alive(http_pid):
            done.set_result("the HTTP nginx is gone")
            break
        await asyncio.wait([done], timeout=0.2)

    reason = done.result()
    log("stopping: %s" % reason)
    for server in servers:
        server.close()
    stop_channel_servers()
    if reason == "SIGTERM":
        stop_nginx(http_pid_file, PREFIX + "/")
    try:
        os.unlink(os.path.join(PREFIX, "logs", "router.pid"))
    except FileNotFoundError:
        pass


if __name__ == "__main__":
    asyncio.run(main())
