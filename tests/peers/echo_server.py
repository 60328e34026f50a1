#!/usr/bin/env python3
"""A loopback HTTP(S) peer that describes every request it gets.

Answers every request with a JSON object: method, path, headers (name ->
value) and body. A path "/status/<code>" answers with that status instead of
200 (the body is the same description); with --status every other path
answers that status. Prints "PORT <n>" on its first line
of output once it listens.

  echo_server.py [--port N] [--cert FILE --key FILE] [--status CODE]
"""
import argparse
import http.server

import peerserve


class Handler(http.server.BaseHTTPRequestHandler):
    server_status = 200

    def _answer(self):
        body = peerserve.read_body(self).decode("utf-8", "replace")
        status = self.server_status
        if self.path.startswith("/status/"):
            status = int(self.path.split("/")[2])
        peerserve.send_json(self, status, {
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body,
        })

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _answer


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    peerserve.add_server_args(p)
    p.add_argument("--status", type=int, default=200)
    args = p.parse_args()
    Handler.server_status = args.status
    peerserve.serve(Handler, args)
