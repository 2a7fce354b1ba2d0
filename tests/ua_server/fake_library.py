#!/usr/bin/env python3
"""Runs fexlor4-server by hand, playing libfexlor4.so on its fd 3.

Sends the init frame (a station folder with a few variables, or --variables N Doubles), then
every second a new value of the first Double variable; prints what the server sends back
(ready, client writes, log lines, fatal errors); every client write is answered Good.
Ctrl-C closes the link: the server ends.

  tests/ua_server/fake_library.py build/server/opcua/fexlor4-server --port 4840
  tests/ua_server/fake_library.py SERVER --port 4840 --login operator:secret --pki /tmp/pki

Then connect any OPC UA client to opc.tcp://localhost:4840.
"""

import argparse
import os
import socket
import struct
import subprocess
import threading
import time


def text16(s):
    b = s.encode("utf-8")
    return struct.pack("<H", len(b)) + b


def frame(kind, body):
    return struct.pack("<IB", len(body) + 1, ord(kind)) + body


def init_body(args, now_ms):
    user, _, password = (args.login or ":").partition(":")
    body = struct.pack("<IHB", 2, args.port, 1 if args.login else 0)
    body += text16(user) + text16(password) + text16(args.pki)
    groups = [(80001, "Station"), (80002, "lifebit")]
    body += struct.pack("<I", len(groups))
    for index, name in groups:
        body += struct.pack("<i", index) + text16(name)
    # index, group, type code (0 Boolean, 5 Int32, 10 Double), access (1 read, 2 write), name
    variables = [(2, 80001, 0, 3, "TS_1"), (3, 80001, 5, 3, "TS_2"), (8, 80002, 5, 1, "lifebit")]
    variables += [(100 + k, 80001, 10, 1, "TI_%d" % k) for k in range(args.variables)]
    body += struct.pack("<I", len(variables))
    for index, group, code, access, name in variables:
        body += struct.pack("<iiBB", index, group, code, access) + text16(name)
        body += struct.pack("<dIdd", 0.0, 0, now_ms, now_ms)
    return body


send_lock = threading.Lock()


def print_frames(sock):
    buf = b""
    while True:
        data = sock.recv(65536)
        if not data:
            print("link closed by the server", flush=True)
            return
        buf += data
        while len(buf) >= 4:
            n = struct.unpack("<I", buf[:4])[0]
            if len(buf) < 4 + n:
                break
            kind, body, buf = chr(buf[4]), buf[5 : 4 + n], buf[4 + n :]
            if kind == "W":
                ticket, index, value = struct.unpack("<Iid", body)
                print("write: variable %d = %r (answered Good)" % (index, value), flush=True)
                with send_lock:
                    sock.sendall(frame("V", struct.pack("<II", ticket, 0)))
            elif kind == "R":
                print("ready", flush=True)
            else:
                print("%s: %s" % ({"L": "log", "F": "fatal"}.get(kind, kind),
                                  body.decode("utf-8", "replace")), flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("server", help="path of the fexlor4-server executable")
    p.add_argument("--port", type=int, default=4840)
    p.add_argument("--login", help="USER:PASSWORD (login required)")
    p.add_argument("--pki", default="/tmp/fexlor4-server-pki")
    p.add_argument("--variables", type=int, default=3, help="Double variables ns=1;i=100..")
    args = p.parse_args()

    ours, theirs = socket.socketpair()
    server = subprocess.Popen([args.server], close_fds=False, start_new_session=True,
                              preexec_fn=lambda: os.dup2(theirs.fileno(), 3))
    theirs.close()
    ours.sendall(frame("I", init_body(args, time.time() * 1000)))
    threading.Thread(target=print_frames, args=(ours,), daemon=True).start()
    k = 0
    try:
        while server.poll() is None:
            time.sleep(1)
            k += 1
            now = time.time() * 1000
            if args.variables > 0:
                with send_lock:
                    ours.sendall(frame("U", struct.pack("<I", 1) +
                                       struct.pack("<idIdd", 100, float(k), 0, now, now)))
    except (KeyboardInterrupt, BrokenPipeError):
        pass
    ours.shutdown(socket.SHUT_WR)
    print("server exit code", server.wait(), flush=True)


if __name__ == "__main__":
    main()
