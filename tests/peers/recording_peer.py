#!/usr/bin/env python3
"""One peer behind several listeners, plain HTTP and HTTPS, that records who
got what: every request is appended to --log as a JSON line
{"host", "port", "scheme", "key", "method", "path", "authorization"}, where
"key" names the TLS key the listener served ("" over plain HTTP).

Every request is answered 200 with the JSON document {} (HEAD without a
body), so that reads of any kind go on to their next request.

  recording_peer.py --log F --listen 127.0.0.9,443,tls,CERT,KEY,a
                            --listen 127.0.0.9,8081,plain ...

Prints "PORT <n>" (the first listener's port) once every listener listens.
"""
import argparse
import http.server
import json
import ssl
import threading

import peerserve

LOCK = threading.Lock()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--listen", action="append", required=True,
                        help="host,port,plain or host,port,tls,cert,key,name")
    args = parser.parse_args()

    def handler_for(host, port, scheme, key):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def answer(self):
                peerserve.read_body(self)
                record = {"host": host, "port": port, "scheme": scheme, "key": key, "method": self.command,
                          "path": self.path, "authorization": self.headers.get("Authorization") or ""}
                with LOCK, open(args.log, "a") as f:
                    f.write(json.dumps(record) + "\n")
                peerserve.send_json(self, 200, {})

            do_HEAD = do_GET = do_PUT = do_POST = do_PATCH = do_DELETE = answer

        return Handler

    servers = []
    for spec in args.listen:
        parts = spec.split(",")
        host, port, scheme = parts[0], int(parts[1]), parts[2]
        key = parts[5] if scheme == "tls" else ""
        srv = peerserve.Server((host, port), handler_for(host, port, "https" if scheme == "tls" else "http", key))
        if scheme == "tls":
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(parts[3], parts[4])
            srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        servers.append(srv)
    print("PORT %d" % servers[0].server_address[1], flush=True)
    for srv in servers[1:]:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        servers[0].serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
