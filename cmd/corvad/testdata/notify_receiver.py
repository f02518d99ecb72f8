#!/usr/bin/python3
"""Plays the service manager's notification socket for the daemon's service test.

    notify_receiver.py SOCKET_PATH API_SOCKET_PATH

Binds a datagram socket at SOCKET_PATH and prints every state line it receives ("state
READY=1"). On READY=1 it asks the daemon's health route over API_SOCKET_PATH with curl at once
and prints "health <HTTP status>". Runs until it is killed.
"""
import socket
import subprocess
import sys


def main():
    path, api_socket = sys.argv[1], sys.argv[2]
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    receiver.bind(path)
    print("listening", flush=True)
    while True:
        data = receiver.recv(4096).decode(errors="replace")
        for line in data.splitlines():
            print("state", line, flush=True)
            if line == "READY=1":
                status = subprocess.run(
                    ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket",
                     api_socket, "http://localhost/api/v1/health"],
                    capture_output=True, text=True).stdout
                print("health", status, flush=True)


if __name__ == "__main__":
    main()
