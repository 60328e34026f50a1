#!/usr/bin/env python3
"""A loopback HTTPS enclosure that takes any Redfish action and plays
scripted replies.

Served:
  POST|PATCH <any path>   recorded; answered with the next scripted reply,
                          200 {} when none is left
  POST /_fake/script      {"replies": [{"status": 200, "json": {...}} |
                                       {"status": 204} |
                                       {"status": 502, "text": "..."}, ...]}
                          replaces the queue of replies
  GET  /_fake/requests    every recorded request (method, path,
                          authorization, contentType, contentLength, body)

Prints "PORT <n>" on its first line of output once it listens.

  fake_redfish_actions.py --cert FILE --key FILE [--port N]
"""
import argparse
import http.server
import json
import threading

import peerserve

LOCK = threading.Lock()
REQUESTS = []
REPLIES = []


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/_fake/requests":
            with LOCK:
                peerserve.send_json(self, 200, list(REQUESTS))
            return
        peerserve.send_json(self, 404, {"error": {"message": "not found"}})

    def answer(self, reply):
        status = reply.get("status", 200)
        if "json" in reply:
            peerserve.send_json(self, status, reply["json"])
            return
        data = reply.get("text", "").encode()
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        if data:
            self.wfile.write(data)
        self.close_connection = True

    def action(self, method):
        body = peerserve.read_body(self)
        if self.path == "/_fake/script":
            with LOCK:
                REPLIES[:] = json.loads(body or b"{}").get("replies", [])
            peerserve.send_json(self, 200, {})
            return
        with LOCK:
            REQUESTS.append({"method": method, "path": self.path,
                             "authorization": self.headers.get("Authorization", ""),
                             "contentType": self.headers.get("Content-Type", ""),
                             "contentLength": self.headers.get("Content-Length"),
                             "body": body.decode("utf-8", "replace")})
            reply = REPLIES.pop(0) if REPLIES else {"status": 200, "json": {}}
        self.answer(reply)

    def do_POST(self):
        self.action("POST")

    def do_PATCH(self):
        self.action("PATCH")


def main():
    parser = argparse.ArgumentParser()
    peerserve.add_server_args(parser)
    peerserve.serve(Handler, parser.parse_args())


if __name__ == "__main__":
    main()
