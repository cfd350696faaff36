#!/usr/bin/env python3
"""UDP echo for the queue-delay probe of bench.py: every datagram goes back to its sender.

usage: echo.py BIND_HOST PORT
"""

import socket
import sys

PROBE_SIZE_MOST = 2048


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((sys.argv[1], int(sys.argv[2])))
    while True:
        data, sender = sock.recvfrom(PROBE_SIZE_MOST)
        sock.sendto(data, sender)


if __name__ == "__main__":
    main()
