#!/usr/bin/env python3
"""A mail server for tests: takes every message, reads it with the email
parser and appends one JSON line per message to --out (sender, recipients,
decoded subject and body, the body's content type and encoding, whether the
session was encrypted and how the client signed in). Modes: "plain" (no
TLS), "starttls" (offers STARTTLS), "tls" (TLS from the start). Signs in by
CRAM-MD5 (ours), PLAIN and LOGIN, limited by --mechs. Prints "PORT <n>" once
it listens."""
import argparse
import email
import email.policy
import hmac
import json
import os
import signal
import socket
import ssl
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, AuthResult, LoginPassword

p = argparse.ArgumentParser()
p.add_argument("--host", default="127.0.0.1")
p.add_argument("--port", type=int, default=0)
p.add_argument("--out", required=True)
p.add_argument("--user", default="mailer")
p.add_argument("--password", default="s3cret-pass")
p.add_argument("--mode", choices=["plain", "starttls", "tls"], default="plain")
p.add_argument("--cert")
p.add_argument("--key")
p.add_argument("--mechs", default="CRAM-MD5,PLAIN,LOGIN")
a = p.parse_args()


def free_port(host):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Handler:
    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        rec = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "from": str(msg["From"]),
            "to": str(msg["To"]),
            "subject": str(msg["Subject"]),
            "content_type": msg.get_content_type(),
            "charset": msg.get_content_charset(),
            "encoding": msg["Content-Transfer-Encoding"],
            "body": msg.get_content().replace("\r\n", "\n"),
            "tls": a.mode == "tls" or session.ssl is not None,
            "mech": getattr(session, "mech", None),
            "helo": session.host_name,
        }
        with open(a.out, "a") as f:
            f.write(json.dumps(rec) + "\n")
        return "250 OK"

    async def auth_CRAM__MD5(self, server, args):
        challenge = ("<%d.%d@sink>" % (os.getpid(), time.time_ns())).encode()
        resp = await server.challenge_auth(challenge)
        if resp is MISSING:
            return AuthResult(success=False, handled=False)
        user, _, digest = resp.decode().partition(" ")
        want = hmac.new(a.password.encode(), challenge, "md5").hexdigest()
        ok = user == a.user and hmac.compare_digest(digest, want)
        if ok:
            server.session.mech = "CRAM-MD5"
        return AuthResult(success=ok, handled=False, auth_data=user)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == a.user
          and auth_data.password.decode() == a.password)
    if ok:
        session.mech = mechanism
    return AuthResult(success=ok, handled=False)


ctx = None
if a.mode != "plain":
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)

allowed = set(m.strip().upper() for m in a.mechs.split(",") if m.strip())
excluded = [m for m in ("CRAM-MD5", "PLAIN", "LOGIN") if m not in allowed]
port = a.port or free_port(a.host)
kwargs = dict(hostname=a.host, port=port, authenticator=authenticator, auth_require_tls=False,
              auth_exclude_mechanism=excluded)
if a.mode == "tls":
    kwargs["ssl_context"] = ctx
elif a.mode == "starttls":
    kwargs["tls_context"] = ctx
controller = Controller(Handler(), **kwargs)
controller.start()
print("PORT %d" % port, flush=True)
done = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: done.set())
done.wait()
controller.stop()
