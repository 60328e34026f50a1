#!/usr/bin/env python3
"""A web host for the discovery tests: HTTP on one port and HTTPS on another,
every answer 200 with exactly the "Server" header asked for (none with
--no-server), an optional "X-Powered-By" header and, for GET, a page with the
given title. Listens on every address of its network namespace.

Prints "PORT <https port>" on its first line of output once both listen.

  fake_web_host.py --cert FILE --key FILE [--http-port 80] [--https-port 443]
                   [--server TEXT | --no-server] [--powered-by TEXT] [--title TEXT]
                   [--get-delay SECONDS]
"""
import argparse
import http.server
import ssl
import threading
import time


def make_handler(args):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def answer(self):
            if self.command == "GET" and args.get_delay:
                time.sleep(args.get_delay)
            body = ("<html><head><title>%s</title></head><body></body></html>" % args.title).encode()
            self.send_response_only(200)
            self.send_header("Date", self.date_time_string())
            if not args.no_server:
                self.send_header("Server", args.server)
            if args.powered_by:
                self.send_header("X-Powered-By", args.powered_by)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
            self.close_connection = True

        do_GET = answer
        do_HEAD = answer

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--http-port", type=int, default=80)
    p.add_argument("--https-port", type=int, default=443)
    p.add_argument("--server", default="")
    p.add_argument("--no-server", action="store_true")
    p.add_argument("--powered-by", default="")
    p.add_argument("--title", default="Welcome")
    p.add_argument("--get-delay", type=float, default=0, help="seconds a GET waits before its answer")
    args = p.parse_args()
    handler = make_handler(args)
    plain = http.server.ThreadingHTTPServer(("0.0.0.0", args.http_port), handler)
    secure = http.server.ThreadingHTTPServer(("0.0.0.0", args.https_port), handler)
    plain.daemon_threads = secure.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    print("PORT %d" % secure.server_address[1], flush=True)
    try:
        secure.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
