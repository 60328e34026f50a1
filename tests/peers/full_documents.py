#!/usr/bin/env python3
"""Answers GET of device documents the way the service's Full documents
would: a path holding "/missing/" answers 404 with no body; every other
path 200 with {"Self": "http://" + Host + path, "Host": the Host header,
"Authorization": the Authorization header}.

With --credential USER:PASSWORD a request without those Basic credentials
answers 401 with the common error body.

  full_documents.py [--host A] [--port N] [--cert C --key K] [--credential USER:PASSWORD]
"""
import argparse
import base64
import http.server

import peerserve


CREDENTIAL = [""]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if "/missing/" in self.path:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            return
        if CREDENTIAL[0] and self.headers.get("Authorization") != CREDENTIAL[0]:
            peerserve.send_json(self, 401, {"Message": "Unauthorized"})
            return
        host = self.headers.get("Host") or ""
        peerserve.send_json(self, 200, {"Self": "http://" + host + self.path, "Host": host,
                                        "Authorization": self.headers.get("Authorization") or ""})


def main():
    parser = argparse.ArgumentParser()
    peerserve.add_server_args(parser)
    parser.add_argument("--credential")
    args = parser.parse_args()
    if args.credential:
        CREDENTIAL[0] = "Basic " + base64.b64encode(args.credential.encode()).decode()
    peerserve.serve(Handler, args)


if __name__ == "__main__":
    main()
