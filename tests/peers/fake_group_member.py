#!/usr/bin/env python3
"""A product-API instance as a group member sees it.

  HEAD <any path>        --head-status (200 by default); 401 when --user is
                         given and the Basic credentials differ; after
                         --head-delay seconds (none by default)
  GET /Query             301 to /Query/
  GET /Query/            a device list; with --proxy one device carries the
                         proxy capability (47104)
  GET <path>?slotnumber=N  --slot-status (404 by default)
  GET <path>/Controllers/  the controllers collection: one member per name
                         of --controllers (HostName, ID)
  GET <other path>       the device document: "Controllers" links to
                         --controllers-link, else to <path>/Controllers/ on
                         this peer's own address

Every request is appended to --log as a JSON line {"method", "path",
"authorization"}. Prints "PORT <n>" once it listens.

  fake_group_member.py --log F [--head-status N] [--head-delay S] [--user U --password P] [--proxy]
                       [--slot-status N] [--controllers a,b] [--controllers-link URL]
"""
import argparse
import base64
import http.server
import json
import threading
import time
import urllib.parse

import peerserve

LOCK = threading.Lock()


def main():
    parser = argparse.ArgumentParser()
    peerserve.add_server_args(parser)
    parser.add_argument("--log", required=True)
    parser.add_argument("--head-status", type=int, default=200)
    parser.add_argument("--head-delay", type=float, default=0)
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    parser.add_argument("--proxy", action="store_true")
    parser.add_argument("--slot-status", type=int, default=404)
    parser.add_argument("--controllers", default="")
    parser.add_argument("--controllers-link")
    args = parser.parse_args()
    expected = None
    if args.user is not None:
        expected = "Basic " + base64.b64encode(("%s:%s" % (args.user, args.password)).encode()).decode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def record(self):
            auth = self.headers.get("Authorization") or ""
            with LOCK, open(args.log, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path, "authorization": auth}) + "\n")
            return auth

        def do_HEAD(self):
            auth = self.record()
            time.sleep(args.head_delay)
            status = args.head_status if expected is None or auth == expected else 401
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True

        def do_GET(self):
            self.record()
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query)
            if url.path == "/Query":
                self.send_response(301)
                self.send_header("Location", "/Query/")
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                return
            if url.path == "/Query/":
                caps = [{"ID": 2}]
                if args.proxy:
                    caps.append({"ID": 47104})
                peerserve.send_json(self, 200, {"Devices": {"Self": "/Storage/Devices/", "Members": [
                    {"Capabilities": {"Members": caps}}]}})
                return
            if "slotnumber" in query:
                peerserve.send_json(self, args.slot_status, {"slot": query["slotnumber"]})
                return
            if url.path.endswith("/Controllers/"):
                names = [n for n in args.controllers.split(",") if n]
                peerserve.send_json(self, 200, {"members": [
                    {"hostname": n, "ID": "IOM%d" % i} for i, n in enumerate(names)]})
                return
            host = self.headers.get("Host")
            link = args.controllers_link or "http://%s%sControllers/" % (host, url.path)
            peerserve.send_json(self, 200, {"controllers": {"self": link}})

    peerserve.serve(Handler, args)


if __name__ == "__main__":
    main()
