#!/usr/bin/python3
# A camera stand-in's outage for the live recording tests: relays UDP
# datagrams from 127.0.0.1:IN to 127.0.0.1:OUT, and drops them while it is
# paused, so that a live sender (ffmpeg -re) goes on at its pace and the
# receiver sees the source go quiet and come back mid-stream, as a camera
# behind a failing link does. SIGUSR1 pauses, SIGUSR2 resumes. Prints IN
# (0: any free port) once it listens, then, after each resume, the wall
# time (ms since the epoch) of the first datagram it relays.
# Usage: udp_relay.py IN OUT
import signal
import socket
import sys
import time

paused = False
said = True


def pause(*_):
    global paused
    paused = True


def resume(*_):
    global paused, said
    paused = False
    said = False


def main():
    global said
    signal.signal(signal.SIGUSR1, pause)
    signal.signal(signal.SIGUSR2, resume)
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", int(sys.argv[1])))
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out = ("127.0.0.1", int(sys.argv[2]))
    print(rx.getsockname()[1], flush=True)
    while True:
        try:
            data = rx.recv(65536)
        except InterruptedError:
            continue
        if paused:
            continue
        if not said:
            said = True
            print(int(time.time() * 1000), flush=True)
        try:
            tx.sendto(data, out)
        except OSError:
            pass  # nobody listens on OUT now


if __name__ == "__main__":
    main()
