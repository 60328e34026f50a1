#!/usr/bin/env python3
"""A loopback HTTPS enclosure with the two storage actions the zone sets use.

Served:
  POST /redfish/v1/Systems/Self/Storage/<id>/Actions/Storage.Zoning
  POST /redfish/v1/Systems/Self/Storage/<id>/Drives/<drive>/Actions/Drive.Power
        answer {} unless the script says otherwise
  POST /_fake/script   {"errors": N, "failDrives": [...], "reply": {...}}:
        the next N zoning requests answer {"error": {"message": "Unauthorized"}};
        the drives listed answer an error; "reply" replaces the zoning answer
        (the text "not json" answers a body that is not JSON)
  GET  /_fake/requests every request so far (method, path, authorization, body)

Prints "PORT <n>" on its first line of output once it listens.

  fake_redfish_zoning.py --cert FILE --key FILE [--port N]
"""
import argparse
import http.server
import json
import threading

import peerserve

LOCK = threading.Lock()
REQUESTS = []
SCRIPT = {"errors": 0, "failDrives": [], "reply": None}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/_fake/requests":
            with LOCK:
                peerserve.send_json(self, 200, list(REQUESTS))
            return
        peerserve.send_json(self, 404, {"error": {"message": "not found"}})

    def do_POST(self):
        body = peerserve.read_body(self)
        if self.path == "/_fake/script":
            with LOCK:
                SCRIPT.update(json.loads(body or b"{}"))
            peerserve.send_json(self, 200, {})
            return
        with LOCK:
            REQUESTS.append({"method": "POST", "path": self.path,
                             "authorization": self.headers.get("Authorization", ""),
                             "contentType": self.headers.get("Content-Type", ""),
                             "body": body.decode("utf-8", "replace")})
            parts = self.path.split("/")
            if self.path.endswith("/Actions/Drive.Power"):
                drive = parts[-3]
                if drive in SCRIPT["failDrives"]:
                    peerserve.send_json(self, 400, {"error": {"message": "drive " + drive + " refused"}})
                else:
                    peerserve.send_json(self, 200, {})
                return
            if self.path.endswith("/Actions/Storage.Zoning"):
                if SCRIPT["errors"] > 0:
                    SCRIPT["errors"] -= 1
                    peerserve.send_json(self, 401, {"error": {"message": "Unauthorized"}})
                    return
                reply = SCRIPT["reply"]
                if reply == "not json":
                    data = b"<html>gateway</html>"
                    self.send_response(502)
                    self.send_header("Content-Length", str(len(data)))
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(data)
                    self.close_connection = True
                    return
                peerserve.send_json(self, 200, reply if reply is not None else {})
                return
        peerserve.send_json(self, 404, {"error": {"message": "not found"}})


def main():
    parser = argparse.ArgumentParser()
    peerserve.add_server_args(parser)
    peerserve.serve(Handler, parser.parse_args())


if __name__ == "__main__":
    main()
