#!/usr/bin/env python3
"""An instance of the service as discovery sees it: HEAD of any path answers
with "Server: Veltrane API"; GET /Query/DataAndSchema/ answers a /Query/
document with one compute device whose links name the Host the request
used; GET of the device's link with "Full" answers the device document, 401
unless the request carries --credential as Basic authorization. Every
request is logged to --log as one JSON line {"method", "path",
"authorization"}.

Prints "PORT <n>" on its first line of output once it listens.

  fake_instance.py --host A --port N --cert C --key K --credential USER:PASSWORD --log FILE
"""
import argparse
import base64
import http.server
import json
import threading

import peerserve

LOCK = threading.Lock()
ARGS = None


class Handler(http.server.BaseHTTPRequestHandler):
    def log_request_line(self):
        with LOCK, open(ARGS.log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "authorization": self.headers.get("Authorization") or ""}) + "\n")

    def do_HEAD(self):
        self.log_request_line()
        self.send_response_only(200)
        self.send_header("Server", "Veltrane API")
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def do_GET(self):
        self.log_request_line()
        base = "https://" + (self.headers.get("Host") or "")
        if ":" not in (self.headers.get("Host") or "").rsplit("]", 1)[-1]:
            base += ":443"
        device = {"Self": base + "/Compute/Devices/c1/", "ID": "c1", "SystemType": {"ID": 1, "Name": "Compute"},
                  "Model": "C1000"}
        if self.path == "/Query/DataAndSchema/":
            peerserve.send_json(self, 200, {"Self": base + "/Query/",
                                            "Devices": {"Self": base + "/Devices/", "Members": [device]}})
        elif self.path == "/Compute/Devices/c1/Full":
            if self.headers.get("Authorization") != "Basic " + base64.b64encode(ARGS.credential.encode()).decode():
                peerserve.send_json(self, 401, {"Message": "Unauthorized"})
            else:
                peerserve.send_json(self, 200, dict(device, Name="full document"))
        else:
            peerserve.send_json(self, 404, {})


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    peerserve.add_server_args(parser)
    parser.add_argument("--credential", required=True)
    parser.add_argument("--log", required=True)
    ARGS = parser.parse_args()
    peerserve.serve(Handler, ARGS)


if __name__ == "__main__":
    main()
