#!/usr/bin/env python3
"""Answers GET of device documents the way the service's Full documents
would: a path holding "/missing/" answers 404 with no body; every other
path 200 with {"Self": "http://" + Host + path, "Host": the Host header,
"Authorization": the Authorization header}.

  full_documents.py [--host A] [--port N]
"""
import argparse
import http.server

import peerserve


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if "/missing/" in self.path:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            return
        host = self.headers.get("Host") or ""
        peerserve.send_json(self, 200, {"Self": "http://" + host + self.path, "Host": host,
                                        "Authorization": self.headers.get("Authorization") or ""})


def main():
    parser = argparse.ArgumentParser()
    peerserve.add_server_args(parser)
    peerserve.serve(Handler, parser.parse_args())


if __name__ == "__main__":
    main()
