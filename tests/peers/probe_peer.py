#!/usr/bin/env python3
"""A device that answers credential probes: every request is answered with
an empty body, 401 unless it carries Basic credentials of --user and
--password (when given), else --status (200 by default), after --delay seconds. With --express
the answers carry "X-Powered-By: Express". Each request is appended to
--log as one JSON line: {"method", "path", "authorization"}.

  probe_peer.py --host 127.0.0.2 --port 443 --cert C --key K --express --user u --password p --log F
"""
import argparse
import base64
import http.server
import json
import threading
import time

import peerserve

LOCK = threading.Lock()


def main():
    parser = argparse.ArgumentParser()
    peerserve.add_server_args(parser)
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--express", action="store_true")
    parser.add_argument("--log", required=True)
    parser.add_argument("--delay", type=float, default=0, help="seconds to wait before each answer")
    args = parser.parse_args()
    expected = None
    if args.user is not None:
        expected = "Basic " + base64.b64encode(("%s:%s" % (args.user, args.password)).encode()).decode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def answer(self):
            auth = self.headers.get("Authorization") or ""
            with LOCK, open(args.log, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path, "authorization": auth}) + "\n")
            time.sleep(args.delay)
            status = args.status if expected is None or auth == expected else 401
            self.send_response(status)
            if args.express:
                self.send_header("X-Powered-By", "Express")
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True

        do_HEAD = do_GET = do_PUT = do_POST = answer

    peerserve.serve(Handler, args)


if __name__ == "__main__":
    main()
