#!/usr/bin/python3
# A camera stand-in's faults for the live recording tests: relays MPEG-TS
# over UDP from 127.0.0.1:IN to 127.0.0.1:OUT, as a live sender (ffmpeg -re)
# sends it, and
# - drops what comes while it is paused (SIGUSR1 pauses, SIGUSR2 resumes),
#   so that the receiver sees the source go quiet and come back
#   mid-stream, as behind a failing link;
# - with LATE_PID and LATE_MS, holds the TS packets of that PID back for
#   LATE_MS, as a camera whose audio runs behind its video sends them.
# Prints IN (0: any free port) once it listens, then, after each resume, the
# wall time (ms since the epoch) of the first datagram it relays.
# Usage: udp_relay.py IN OUT [LATE_PID LATE_MS]
import collections
import signal
import socket
import sys
import time

TS_PACKET = 188
PER_DATAGRAM = 7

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
    late_pid = int(sys.argv[3]) if len(sys.argv) > 4 else -1
    late_s = int(sys.argv[4]) / 1000.0 if len(sys.argv) > 4 else 0.0
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", int(sys.argv[1])))
    rx.settimeout(0.005)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out = ("127.0.0.1", int(sys.argv[2]))
    held = collections.deque()  # (due, packet) of LATE_PID
    print(rx.getsockname()[1], flush=True)

    def send(packets):
        for i in range(0, len(packets), PER_DATAGRAM):
            try:
                tx.sendto(b"".join(packets[i:i + PER_DATAGRAM]), out)
            except OSError:
                pass  # nobody listens on OUT now

    while True:
        ready = []
        try:
            data = rx.recv(65536)
        except (socket.timeout, InterruptedError):
            data = b""
        now = time.monotonic()
        if data and not paused:
            if not said:
                said = True
                print(int(time.time() * 1000), flush=True)
            for at in range(0, len(data) - TS_PACKET + 1, TS_PACKET):
                packet = data[at:at + TS_PACKET]
                pid = ((packet[1] & 0x1F) << 8) | packet[2]
                if pid == late_pid:
                    held.append((now + late_s, packet))
                else:
                    ready.append(packet)
        while held and held[0][0] <= now:
            ready.append(held.popleft()[1])
        send(ready)


if __name__ == "__main__":
    main()
