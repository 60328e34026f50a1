#!/usr/bin/env python3
"""A loopback HTTPS Redfish enclosure: documents from a JSON map, faults per
path, scripted action replies and a log of every request.

Served:
  GET <path>              the document stored for the path (exact match);
                          a fault for the path wins; else 404, empty body
  POST|PATCH|DELETE <path>
                          recorded; answered by a fault for the path, else
                          the next scripted reply, else 200 {}
  POST /_fake/documents   {"<path>": {...}, ...} added to the documents
  POST /_fake/faults      {"<path>": fault, ...} added to the faults; a fault
                          is {"status": n, "json": value} | {"status": n,
                          "text": "..."} | {"close": true} (no answer), each
                          with an optional "delay" in seconds
  POST /_fake/delay       {"seconds": s}: every answer waits that long
  POST /_fake/script      {"replies": [{"status": 200, "json": {...}} |
                                       {"status": 204} |
                                       {"status": 502, "text": "..."}, ...]}
                          (a reply may add "headers": {"Location": ...})
                          replaces the queue of action replies
  POST /_fake/reset       forgets documents, faults, replies, delay and log
  GET  /_fake/requests    every recorded request (method, path, user,
                          authorization, contentType, contentLength, body)

Every answer carries "X-Powered-By: Express", as the enclosures' services
send it. With --credential USER:PASSWORD a request carrying another
Authorization is answered 401 (GET with {"error": {"message":
"Unauthorized"}}), and so is a GET without one; a HEAD without one (the
discovery probe) is answered as usual.

Prints "PORT <n>" on its first line of output once it listens.

  fake_redfish_enclosure.py --cert FILE --key FILE [--host ADDRESS] [--port N] [--documents FILE]
                            [--credential USER:PASSWORD]
"""
import argparse
import base64
import http.server
import json
import threading
import time

import peerserve

LOCK = threading.Lock()
REQUESTS = []
REPLIES = []
DOCUMENTS = {}
FAULTS = {}
DELAY = [0.0]
CREDENTIAL = [""]  # the Authorization value accepted ("": any)


def user_of(authorization):
    if not authorization.startswith("Basic "):
        return ""
    try:
        return base64.b64decode(authorization[6:]).decode("utf-8", "replace").split(":", 1)[0]
    except ValueError:
        return "?"


class Handler(http.server.BaseHTTPRequestHandler):
    def end_headers(self):
        self.send_header("X-Powered-By", "Express")
        super().end_headers()

    def refused(self):
        """Whether the request's credential is refused (401 then sent)."""
        if not CREDENTIAL[0] or self.path.startswith("/_fake/"):
            return False
        auth = self.headers.get("Authorization")
        if auth == CREDENTIAL[0] or (auth is None and self.command == "HEAD"):
            return False
        if self.command == "HEAD":
            self.send_response(401)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
        else:
            peerserve.send_json(self, 401, {"error": {"message": "Unauthorized"}})
        return True

    def answer(self, reply):
        delay = reply.get("delay", 0) + DELAY[0]
        if delay:
            time.sleep(delay)
        if reply.get("close"):
            self.close_connection = True
            return
        status = reply.get("status", 200)
        if "json" in reply and "headers" not in reply:
            peerserve.send_json(self, status, reply["json"])
            return
        if "json" in reply:
            data = json.dumps(reply["json"]).encode()
        else:
            data = reply.get("text", "").encode()
        self.send_response(status)
        if "json" in reply:
            self.send_header("Content-Type", "application/json")
        for name, value in reply.get("headers", {}).items():
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        if data:
            self.wfile.write(data)
        self.close_connection = True

    def record(self, method, body):
        auth = self.headers.get("Authorization", "")
        REQUESTS.append({"method": method, "path": self.path, "user": user_of(auth),
                         "authorization": auth,
                         "contentType": self.headers.get("Content-Type", ""),
                         "contentLength": self.headers.get("Content-Length"),
                         "body": body.decode("utf-8", "replace")})

    def control(self, body):
        doc = json.loads(body or b"{}")
        with LOCK:
            if self.path == "/_fake/documents":
                DOCUMENTS.update(doc)
            elif self.path == "/_fake/faults":
                FAULTS.update(doc)
            elif self.path == "/_fake/delay":
                DELAY[0] = float(doc.get("seconds", 0))
            elif self.path == "/_fake/script":
                REPLIES[:] = doc.get("replies", [])
            elif self.path == "/_fake/reset":
                for d in (DOCUMENTS, FAULTS):
                    d.clear()
                REPLIES[:] = []
                REQUESTS[:] = []
                DELAY[0] = 0.0
            else:
                peerserve.send_json(self, 404, {})
                return
        peerserve.send_json(self, 200, {})

    def do_GET(self):
        if self.path == "/_fake/requests":
            with LOCK:
                peerserve.send_json(self, 200, list(REQUESTS))
            return
        with LOCK:
            self.record("GET", b"")
        if self.refused():
            return
        with LOCK:
            fault = FAULTS.get(self.path)
            doc = DOCUMENTS.get(self.path)
        if fault is not None:
            self.answer(fault)
        elif doc is not None:
            self.answer({"status": 200, "json": doc})
        else:
            self.answer({"status": 404, "text": ""})

    def do_HEAD(self):
        with LOCK:
            self.record("HEAD", b"")
        if self.refused():
            return
        with LOCK:
            fault = FAULTS.get(self.path)
            doc = DOCUMENTS.get(self.path)
        status = fault.get("status", 200) if fault is not None else 200 if doc is not None else 404
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def action(self, method):
        body = peerserve.read_body(self)
        if self.path.startswith("/_fake/"):
            self.control(body)
            return
        with LOCK:
            self.record(method, body)
            reply = FAULTS.get(self.path)
            if reply is None:
                reply = REPLIES.pop(0) if REPLIES else {"status": 200, "json": {}}
        self.answer(reply)

    def do_POST(self):
        self.action("POST")

    def do_PATCH(self):
        self.action("PATCH")

    def do_DELETE(self):
        self.action("DELETE")


def main():
    parser = argparse.ArgumentParser()
    peerserve.add_server_args(parser)
    parser.add_argument("--documents", help="JSON map of path to document served at start")
    parser.add_argument("--credential", help="USER:PASSWORD, the only credential accepted")
    args = parser.parse_args()
    if args.credential:
        CREDENTIAL[0] = "Basic " + base64.b64encode(args.credential.encode()).decode()
    if args.documents:
        with open(args.documents) as f:
            DOCUMENTS.update(json.load(f))
    peerserve.serve(Handler, args)


if __name__ == "__main__":
    main()
