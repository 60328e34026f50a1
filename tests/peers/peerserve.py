"""What every loopback HTTP(S) test peer shares: its command-line options,
the JSON answer and the serving loop.

A peer prints "PORT <n>" on its first line of output once it listens.
"""
import http.server
import json
import ssl


def add_server_args(parser):
    parser.add_argument("--host", default="127.0.0.1", help="a loopback address to listen on")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", help="TLS certificate (PEM); serves HTTPS with --key")
    parser.add_argument("--key")


def send_json(handler, status, doc):
    """Answers with `doc` as JSON and closes the connection."""
    data = json.dumps(doc).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(data)))
    handler.send_header("Connection", "close")
    handler.end_headers()
    if handler.command != "HEAD":
        handler.wfile.write(data)
    handler.close_connection = True


def read_body(handler):
    length = int(handler.headers.get("Content-Length") or 0)
    return handler.rfile.read(length) if length else b""


class Server(http.server.ThreadingHTTPServer):
    # Tests open many connections at once: with the default listen queue of
    # five, a loaded machine drops connection attempts.
    request_queue_size = 128
    daemon_threads = True


def serve(handler_class, args):
    """Listens on --host, 127.0.0.1 by default (HTTPS when a certificate is
    given) until killed."""
    handler_class.protocol_version = "HTTP/1.1"
    handler_class.log_message = lambda *a: None
    srv = Server((args.host, args.port), handler_class)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
