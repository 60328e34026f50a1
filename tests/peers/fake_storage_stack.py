#!/usr/bin/env python3
"""A stand-in for the device's storage stack: JSON-RPC 2.0 over a Unix
socket, one request and one reply per connection.

Replies follow a script (a JSON file), one step per connection in the order
the requests arrive; once the steps are used up every request gets
{"jsonrpc": "2.0", "id": 1, "result": true}. A step is an object with:
  "reply":    a JSON value, sent as json.dumps gives it
  "raw":      text sent as it is (instead of "reply")
  "chunks":   texts sent one after the other, "gap_ms" apart
  "delay_ms": silence before the first byte
  "hold_ms":  keep the connection open this long after the reply (until the
              client closes); otherwise the peer closes at once

Every request is recorded as one JSON line in the log file: the raw text,
the request as python's json module reads it ("parsed", null when it does
not parse), and the times (time.monotonic) of its first byte and of the
start of the last write of the reply. The line is written before that last
write, so a client holding a whole reply finds its request recorded.

Prints "PORT 1" once it listens (there is no port; the line says ready).
"""
import argparse
import json
import os
import select
import socket
import socketserver
import threading
import time

DEFAULT_STEP = {"reply": {"jsonrpc": "2.0", "id": 1, "result": True}}
REQUEST_LIMIT = 1 << 20
REQUEST_WAIT_S = 10


class State:
    def __init__(self, steps, log_path):
        self.steps = list(steps)
        self.log_path = log_path
        self.lock = threading.Lock()

    def next_step(self):
        with self.lock:
            return self.steps.pop(0) if self.steps else DEFAULT_STEP

    def record(self, entry):
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")
                f.flush()


def read_request(conn):
    """Reads until the bytes form one JSON value, the client closes, or a
    bound is reached. Returns (raw bytes, time of the first byte)."""
    data = b""
    first = None
    deadline = time.monotonic() + REQUEST_WAIT_S
    while len(data) < REQUEST_LIMIT:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([conn], [], [], left)[0]:
            break
        chunk = conn.recv(65536)
        if not chunk:
            break
        if first is None:
            first = time.monotonic()
        data += chunk
        try:
            json.loads(data)
            break
        except ValueError:
            continue
    return data, first


def hold(conn, seconds):
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([conn], [], [], left)[0]:
            return
        try:
            if not conn.recv(4096):
                return
        except OSError:
            return


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        state = self.server.state
        conn = self.request
        raw, first = read_request(conn)
        step = state.next_step()
        try:
            parsed = json.loads(raw)
        except ValueError:
            parsed = None
        if "chunks" in step:
            chunks = step["chunks"]
        elif "raw" in step:
            chunks = [step["raw"]]
        else:
            chunks = [json.dumps(step.get("reply"))]
        time.sleep(step.get("delay_ms", 0) / 1000.0)
        entry = {"raw": raw.decode("utf-8", "replace"), "parsed": parsed, "first": first}
        try:
            for i, chunk in enumerate(chunks):
                if i > 0:
                    time.sleep(step.get("gap_ms", 0) / 1000.0)
                if i == len(chunks) - 1:
                    # Recorded before the reply can be complete at the client.
                    entry["last_write"] = time.monotonic()
                    state.record(entry)
                conn.sendall(chunk.encode())
        except OSError:
            pass
        if not chunks:
            entry["last_write"] = time.monotonic()
            state.record(entry)
        if step.get("hold_ms"):
            hold(conn, step["hold_ms"] / 1000.0)


class Server(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", required=True)
    ap.add_argument("--script", help="JSON file: a list of steps")
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    steps = []
    if args.script:
        with open(args.script) as f:
            steps = json.load(f)
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    srv = Server(args.socket, Handler)
    srv.state = State(steps, args.log)
    print("PORT 1", flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        os.unlink(args.socket)


if __name__ == "__main__":
    main()
