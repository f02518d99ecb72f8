#!/usr/bin/python3
"""TCP listeners for lab tests: accepts connections on each PORT of ADDRESS and closes them.

usage: listen.py ADDRESS PORT [PORT...]

Prints "listening" once every port is bound, then serves until it is ended.
"""
import selectors
import socket
import sys


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    address = sys.argv[1]
    selector = selectors.DefaultSelector()
    for port in sys.argv[2:]:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, int(port)))
        listener.listen(64)
        selector.register(listener, selectors.EVENT_READ)
    print("listening", flush=True)
    while True:
        for key, _ in selector.select():
            connection, _ = key.fileobj.accept()
            connection.close()


if __name__ == "__main__":
    main()
