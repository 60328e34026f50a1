#!/usr/bin/env python3
"""A loopback HTTP(S) peer that describes every request it gets.

Answers every request with a JSON object: method, path, headers (name ->
value) and body. A path "/status/<code>" answers with that status instead of
200 (the body is the same description). Prints "PORT <n>" on its first line
of output once it listens.

  echo_server.py [--port N] [--cert FILE --key FILE]
"""
import argparse
import http.server

import peerserve


class Handler(http.server.BaseHTTPRequestHandler):
    def _answer(self):
        body = peerserve.read_body(self).decode("utf-8", "replace")
        status = 200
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
    peerserve.serve(Handler, p.parse_args())
