#!/usr/bin/env python3
"""A storage daemon's side of the firmware-status socket.

Usage: fw_status_client.py SOCKET STEP...
Each STEP is a JSON payload sent as one framed message (8-byte big-endian
header: version, source type, message ID, status, payload length), or
"sleep:SECONDS". The client leaves after the last step. Exit status 2 when
the connection cannot be made or is refused.
"""
import socket
import struct
import sys
import time


def main():
    path, steps = sys.argv[1], sys.argv[2:]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        # The server listens again shortly after its previous client left.
        for attempt in range(60):
            try:
                s.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if attempt == 59:
                    raise
                time.sleep(0.05)
        for n, step in enumerate(steps):
            if step.startswith("sleep:"):
                time.sleep(float(step[6:]))
                continue
            payload = step.encode()
            s.sendall(struct.pack(">BBHHH", 1, 0, n, 0, len(payload)) + payload)
    except OSError as e:
        print(e, file=sys.stderr)
        return 2
    finally:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
