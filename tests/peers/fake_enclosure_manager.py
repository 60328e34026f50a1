#!/usr/bin/env python3
"""Test peer: the enclosure manager of the blade, on a Unix socket.

Usage: fake_enclosure_manager.py SOCKET STATE_DIR

Each connection carries one framed request (8-byte big-endian header:
version, source entity, message ID, status, length; then the data) and gets
one framed reply carrying the request's message ID:
  - a page read (data 0x50, page code): STATE_DIR/pageNN.bin (NN hex),
    nothing when missing;
  - a page write (0x51, page bytes): no data; status 1 when the file
    STATE_DIR/fail-51-NN exists for that page code;
  - a self-test command (source entity 0xB0): "result of " and the command.
Every request is appended to STATE_DIR/requests as "EE DATAHEX" (entity and
data in hex). While STATE_DIR/down exists, connections are closed unanswered.
Prints "PORT 1" once it listens; runs until killed.
"""
import os
import socket
import struct
import sys


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def serve(conn, state):
    conn.settimeout(2)
    head = read_exact(conn, 8)
    if len(head) < 8:
        return
    _version, entity, msg_id, _status, length = struct.unpack(">BBHHH", head)
    data = read_exact(conn, length)
    with open(os.path.join(state, "requests"), "a") as f:
        f.write("%02x %s\n" % (entity, data.hex()))
    if os.path.exists(os.path.join(state, "down")):
        return
    status, reply = 0, b""
    if entity == 0xB0:
        reply = b"result of " + data
    elif data[:1] == b"\x50" and len(data) >= 2:
        name = os.path.join(state, "page%02x.bin" % data[1])
        if os.path.exists(name):
            with open(name, "rb") as f:
                reply = f.read()
    elif data[:1] == b"\x51" and len(data) >= 2:
        if os.path.exists(os.path.join(state, "fail-51-%02x" % data[1])):
            status = 1
    conn.sendall(struct.pack(">BBHHH", 1, 1, msg_id, status, len(reply)) + reply)


def main():
    path, state = sys.argv[1], sys.argv[2]
    if os.path.exists(path):
        os.unlink(path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    os.chmod(path, 0o600)
    srv.listen(16)
    # The test helper waits for a "PORT" line; there is no TCP port, 1 says
    # the socket listens.
    print("PORT 1", flush=True)
    while True:
        conn, _ = srv.accept()
        try:
            serve(conn, state)
        except OSError:
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
