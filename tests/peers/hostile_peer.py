#!/usr/bin/env python3
"""A loopback HTTP(S) peer that misbehaves on purpose: the one fixture the
client, enclosure and search-engine tests share to check that a peer's
answer costs bounded time and memory.

Every path answers by the mode set for it (exact path first, then the
longest entry ending in "*" that prefixes the path); a path without one
answers 404 {}.

Modes ({"mode": name, ...options}; any mode takes {"delay": s}: it answers
after s seconds, or not at all when the client leaves first; and
{"headers": {name: value}}: header fields added to its answer):
  json       {"json": value, "status": n}: the value as it is (200)
  huge       {"bytes": n}: {"pad": "xxx..."} of n bytes, with its length;
             with {"text": true}, n bytes "xxx..." that are no JSON
  endless    an answer in chunks that never ends
  drip       {"interval": s}: one byte every s seconds (0.2), length 1 MB
  hang       reads the request and answers nothing until the client leaves
  stall      {"bytes": n}: a header that announces n bytes (8 MiB), then
             nothing until the client leaves (a HEAD gets the header alone)
  pageloop   a search engine: "/_pit" opens a point in time; a search
             always has one more page of {"hits": n} hits (100), each hit
             {"pad": n} bytes long (0)
  links      {"count": n, "prefix": text}: {"Members": [...], "Drives":
             [...]} listing n links prefix + number (1..n)
  wrongtypes a document whose members have the wrong types for a Redfish
             chassis, collection or status
  deep       {"depth": n}: n nested lists, streamed
  redirect   {"location": url, "status": n}: a redirect (302) to url
  crowded    {"bytes": n}: {"Oem": {"x": [{}, {}, ...]}} of n bytes, with
             its length: a small text that parses into a large tree
  manyhits   {"bytes": n, "hit": value}: a search answer of about n bytes
             (8 MB) whose "hits"."hits" list holds the small value `hit`
             ({"_source": {}}) over and over: many small values of a search
             engine

Control:
  POST /_hostile/modes   {"<path>": mode, ...} added to the modes
  POST /_hostile/reset   forgets modes and counts
  GET  /_hostile/count   {"requests": n, "open": k}: requests served and
                         answers still being sent (control requests aside)

Prints "PORT <n>" on its first line of output once it listens.

  hostile_peer.py [--host ADDRESS] [--port N] [--cert FILE --key FILE] [--server TEXT]
"""
import argparse
import http.server
import json
import select
import socket
import threading
import time

import peerserve

LOCK = threading.Lock()
MODES = {}
COUNT = {"requests": 0, "open": 0}

WRONG_TYPES = {
    "@odata.id": "/redfish/v1/Chassis/Enclosure",
    "Id": ["Enclosure"],
    "Links": "none",
    "Members": {"@odata.id": 5},
    "Drives": "none",
    "Status": [1, 2],
    "Oem": [],
    "Actions": 7,
    "Model": {"x": 1},
    "SerialNumber": None,
}


def mode_for(path):
    with LOCK:
        if path in MODES:
            return MODES[path]
        best = None
        for key, spec in MODES.items():
            if key.endswith("*") and path.startswith(key[:-1]) and (best is None or len(key) > len(best[0])):
                best = (key, spec)
        return best[1] if best else None


class Handler(http.server.BaseHTTPRequestHandler):
    # --server: the "Server" value of every answer, in place of Python's.
    server_text = None

    def version_string(self):
        return self.server_text or super().version_string()

    extra_headers = {}

    def end_headers(self):
        for name, value in self.extra_headers.items():
            self.send_header(name, value)
        super().end_headers()

    def client_gone(self, wait):
        """Waits up to `wait` seconds; True when the client closed."""
        conn = self.connection
        try:
            r, _, _ = select.select([conn], [], [], wait)
            if not r:
                return False
            # Read through the TLS layer: a client that leaves sends its
            # close alert before the end of the stream, and the alert
            # stays unread under a peek, so the end would never be seen.
            # Nothing else comes after the request in these modes.
            saved = conn.gettimeout()
            conn.settimeout(max(wait, 0.05))
            try:
                return conn.recv(4096) == b""
            finally:
                conn.settimeout(saved)
        except socket.timeout:
            return False
        except (OSError, ValueError):
            return True

    def head(self, status, length=None, chunked=False):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if length is not None:
            self.send_header("Content-Length", str(length))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def stream(self, status, length, pieces):
        self.head(status, length)
        for piece in pieces:
            self.wfile.write(piece)

    def answer(self, spec):
        mode = spec.get("mode", "json")
        delay = float(spec.get("delay", 0))
        if delay > 0 and self.client_gone(delay):
            return
        if mode == "json":
            peerserve.send_json(self, spec.get("status", 200), spec.get("json", {}))
        elif mode == "huge":
            n = int(spec.get("bytes", 1 << 30))
            text = bool(spec.get("text", False))
            block = b"x" * 65536
            def pieces():
                if not text:
                    yield b'{"pad":"'
                left = n if text else n - 10
                while left > 0:
                    yield block[:min(left, len(block))]
                    left -= len(block)
                if not text:
                    yield b'"}'
            self.stream(200, n, pieces())
        elif mode == "endless":
            self.head(200, chunked=True)
            block = b"x" * 65536
            chunk = b"%x\r\n" % len(block) + block + b"\r\n"
            self.wfile.write(b'a\r\n{"pad":"xx\r\n')
            while True:
                self.wfile.write(chunk)
        elif mode == "drip":
            interval = float(spec.get("interval", 0.2))
            self.head(200, 1 << 20)
            while True:
                self.wfile.write(b" ")
                self.wfile.flush()
                if self.client_gone(interval):
                    return
        elif mode == "hang":
            deadline = time.monotonic() + 600
            while time.monotonic() < deadline and not self.client_gone(0.5):
                pass
        elif mode == "stall":
            self.head(200, int(spec.get("bytes", 8 << 20)))
            self.wfile.flush()
            if self.command != "HEAD":
                deadline = time.monotonic() + 600
                while time.monotonic() < deadline and not self.client_gone(0.5):
                    pass
        elif mode == "pageloop":
            if "/_pit" in self.path:
                peerserve.send_json(self, 200, {"id": "pit-0"})
                return
            req = json.loads(peerserve.read_body(self) or b"{}")
            after = req.get("search_after") or [0]
            try:
                start = int(str(after[0]).split(".")[0])
            except ValueError:
                start = 0
            pad = "x" * int(spec.get("pad", 0))
            hits = []
            for i in range(int(spec.get("hits", 100))):
                n = start + i + 1
                hits.append({"_id": str(n), "sort": [n],
                             "_source": {"@timestamp": "2024-01-01T00:00:00Z", "pad": pad}})
            peerserve.send_json(self, 200, {"pit_id": "pit-0", "hits": {"total": {"value": 10000}, "hits": hits}})
        elif mode == "links":
            prefix = spec.get("prefix", "/redfish/v1/Members/")
            links = [{"@odata.id": "%s%d" % (prefix, i)} for i in range(1, int(spec.get("count", 20000)) + 1)]
            doc = {"Members@odata.count": len(links), "Members": links, "Drives": links}
            doc.update(spec.get("json", {}))
            peerserve.send_json(self, 200, doc)
        elif mode == "wrongtypes":
            peerserve.send_json(self, 200, WRONG_TYPES)
        elif mode == "deep":
            depth = int(spec.get("depth", 2000000))
            block = 65536
            def pieces():
                for ch in (b"[", b"]"):
                    left = depth
                    while left > 0:
                        yield ch * min(left, block)
                        left -= block
            self.stream(200, 2 * depth, pieces())
        elif mode == "redirect":
            self.send_response(int(spec.get("status", 302)))
            self.send_header("Location", spec.get("location", "/"))
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
        elif mode == "crowded":
            n = max(int(spec.get("bytes", 8 << 20)), 16)
            head, tail = b'{"Oem":{"x":[{}', b']}}'
            count = (n - len(head) - len(tail)) // 3
            pad = n - len(head) - len(tail) - 3 * count
            block = b",{}" * 21845
            def pieces():
                yield head
                left = count
                while left > 0:
                    k = min(left, 21845)
                    yield block[:3 * k]
                    left -= k
                yield b" " * pad + tail
            self.stream(200, n, pieces())
        elif mode == "manyhits":
            if "/_pit" in self.path:
                peerserve.send_json(self, 200, {"id": "pit-0"})
                return
            peerserve.read_body(self)
            n = int(spec.get("bytes", 8 << 20))
            hit = json.dumps(spec.get("hit", {"_source": {}}), separators=(",", ":")).encode()
            head, tail = b'{"pit_id":"pit-0","hits":{"total":{"value":1},"hits":[' + hit, b']}}'
            count = max((n - len(head) - len(tail)) // (len(hit) + 1), 0)
            block_hits = max(65536 // (len(hit) + 1), 1)
            block = (b"," + hit) * block_hits
            def pieces():
                yield head
                left = count
                while left > 0:
                    k = min(left, block_hits)
                    yield block[:(len(hit) + 1) * k]
                    left -= k
                yield tail
            self.stream(200, len(head) + len(tail) + count * (len(hit) + 1), pieces())
        else:
            peerserve.send_json(self, 500, {"error": "unknown mode " + mode})

    def serve(self):
        if self.path.startswith("/_hostile/"):
            return self.control()
        with LOCK:
            COUNT["requests"] += 1
            COUNT["open"] += 1
        try:
            spec = mode_for(self.path.split("?", 1)[0])
            self.extra_headers = (spec or {}).get("headers", {})
            if spec is None:
                peerserve.send_json(self, 404, {})
            else:
                self.answer(spec)
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass
        finally:
            with LOCK:
                COUNT["open"] -= 1

    def control(self):
        body = peerserve.read_body(self)
        if self.path == "/_hostile/modes" and self.command == "POST":
            with LOCK:
                MODES.update(json.loads(body or b"{}"))
        elif self.path == "/_hostile/reset" and self.command == "POST":
            with LOCK:
                MODES.clear()
                COUNT["requests"] = 0
        elif self.path == "/_hostile/count":
            with LOCK:
                doc = dict(COUNT)
            return peerserve.send_json(self, 200, doc)
        else:
            return peerserve.send_json(self, 404, {})
        peerserve.send_json(self, 200, {})

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = serve


def main():
    parser = argparse.ArgumentParser()
    peerserve.add_server_args(parser)
    parser.add_argument("--server", help='the "Server" header of every answer')
    args = parser.parse_args()
    Handler.server_text = args.server
    peerserve.serve(Handler, args)


if __name__ == "__main__":
    main()
