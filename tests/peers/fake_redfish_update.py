#!/usr/bin/env python3
"""A loopback HTTPS enclosure whose update service reports scripted readings.

Served:
  GET  /redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate/Status
        the next scripted reading; the last one again once the script is
        down to one (the text "not json" answers a body that is not JSON)
  HEAD /redfish/v1/   the next scripted ping status (the last one again)
  POST /_fake/script  {"readings": [...], "pings": [...]}: replaces what is given
  GET  /_fake/requests every request so far (method, path, authorization)

Prints "PORT <n>" on its first line of output once it listens.

  fake_redfish_update.py --cert FILE --key FILE [--port N]
"""
import argparse
import http.server
import json
import threading

import peerserve

LOCK = threading.Lock()
REQUESTS = []
SCRIPT = {"readings": [{}], "pings": [503]}


def next_of(name):
    with LOCK:
        items = SCRIPT[name]
        return items.pop(0) if len(items) > 1 else items[0]


class Handler(http.server.BaseHTTPRequestHandler):
    def _record(self):
        with LOCK:
            REQUESTS.append({"method": self.command, "path": self.path,
                             "authorization": self.headers.get("Authorization", "")})

    def do_GET(self):
        if self.path == "/_fake/requests":
            with LOCK:
                peerserve.send_json(self, 200, list(REQUESTS))
            return
        self._record()
        reading = next_of("readings")
        if reading == "not json":
            data = b"<html>no</html>"
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
            return
        peerserve.send_json(self, 200, reading)

    def do_HEAD(self):
        self._record()
        peerserve.send_json(self, next_of("pings"), {})

    def do_POST(self):
        body = json.loads(peerserve.read_body(self) or b"{}")
        if self.path == "/_fake/script":
            with LOCK:
                for k in ("readings", "pings"):
                    if k in body:
                        SCRIPT[k] = list(body[k])
        peerserve.send_json(self, 200, {})


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    peerserve.add_server_args(p)
    peerserve.serve(Handler, p.parse_args())
