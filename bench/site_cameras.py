#!/usr/bin/python3
"""Cameras recorded by one nimbo-server --config, measured side by side.

1. CPU per camera: CAMERAS (default 4) senders of `ffmpeg -re` send one
   H.264 clip at 25 fps and 4 Mbit/s as MPEG-TS over UDP, each through the
   tee muxer to two ports at once: one recorded by the daemon, the other by
   a separate `nimbo-search record` per camera. Both record the same
   packets over the same window; their CPU times (user + system, from
   /proc) are compared.
2. How many cameras one daemon records on two cores (taskset -c CORES):
   steps of 10, 25, 50, 75 and 100 cameras, each sent by this script
   (one process, paced by bytes, on the other cores) for WARM + MEASURE
   seconds; a step holds when every camera records at 24 fps or more and
   commits on time (its picture-to-commit lag under 2.5 s, a group being
   about a second). The steps stop at the first that does not hold.

Usage: bench/site_cameras.py NIMBO_SERVER NIMBO_SEARCH [--cameras N]
       [--cores 0,1] [--steps 10,25,50,75,100] [--measure 20]
Prints the figures; nothing is kept.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def free_udp_ports(n):
    socks, ports = [], []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


def make_clip(path, seconds):
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=s=1280x720:r=25", "-t", str(seconds), "-c:v", "libx264",
         "-preset", "veryfast", "-g", "25", "-b:v", "4M", "-minrate", "4M",
         "-maxrate", "4M", "-bufsize", "4M", "-x264-params", "nal-hrd=cbr",
         "-pix_fmt", "yuv420p", "-f", "mpegts", path], check=True)


class Daemon:
    def __init__(self, server, folder, urls, cores=None):
        self.folder = folder
        config = os.path.join(folder, "site.toml")
        with open(config, "w") as f:
            f.write(f'store = "{folder}/site.db"\nlisten = "127.0.0.1:0"\n')
            for i, url in enumerate(urls):
                f.write(f'[[camera]]\nname = "cam{i}"\nurl = "{url}"\n')
        command = [server, "--config", config]
        if cores:
            command = ["taskset", "-c", cores] + command
        self.log = open(os.path.join(folder, "server.err"), "w")
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True)
        self.url = self.proc.stdout.readline().strip()
        if not self.url:
            sys.exit("nimbo-server did not start: see " + self.log.name)
        base, token = self.url.split("/?token=")
        self.cameras_url = f"{base}/api/cameras?token={token}"

    def cameras(self):
        with urllib.request.urlopen(self.cameras_url, timeout=10) as r:
            return json.load(r)["cameras"]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def wait_recording(daemon, count, timeout):
    end = time.time() + timeout
    while time.time() < end:
        cams = daemon.cameras()
        if sum(c["state"] == "recording" for c in cams) == count:
            return True
        time.sleep(0.5)
    return False


def per_camera_cpu(args, folder, clip):
    n = args.cameras
    ports = free_udp_ports(2 * n)
    senders = []
    for i in range(n):
        a, b = ports[2 * i], ports[2 * i + 1]
        senders.append(subprocess.Popen(
            ["taskset", "-c", args.sender_cores, "ffmpeg", "-v", "error",
             "-re", "-stream_loop", "-1", "-i", clip, "-c", "copy", "-map",
             "0", "-f", "tee",
             f"[f=mpegts]udp://127.0.0.1:{a}?pkt_size=1316|"
             f"[f=mpegts]udp://127.0.0.1:{b}?pkt_size=1316"],
            stdin=subprocess.DEVNULL))
    dfolder = os.path.join(folder, "daemon")
    os.mkdir(dfolder)
    daemon = Daemon(args.server, dfolder,
                    [f"udp://127.0.0.1:{ports[2 * i]}" for i in range(n)])
    tools = []
    for i in range(n):
        tools.append(subprocess.Popen(
            [args.search, "record", f"udp://127.0.0.1:{ports[2 * i + 1]}",
             "--db", os.path.join(folder, f"tool{i}.db")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    try:
        if not wait_recording(daemon, n, 30):
            sys.exit("the daemon's cameras did not all record")
        time.sleep(args.warm)
        d0 = cpu_seconds(daemon.proc.pid)
        t0 = sum(cpu_seconds(t.pid) for t in tools)
        w0 = time.time()
        time.sleep(args.measure)
        wall = time.time() - w0
        d = cpu_seconds(daemon.proc.pid) - d0
        t = sum(cpu_seconds(t.pid) for t in tools) - t0
        fps = [c["framesPerSecond"] for c in daemon.cameras()]
    finally:
        daemon.stop()
        for p in tools:
            p.send_signal(signal.SIGINT)
        for p in tools:
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
        for p in senders:
            p.kill()
            p.wait()
    print(f"CPU per camera, {n} cameras of 1280x720 H.264 at 25 fps, "
          f"4 Mbit/s, over {wall:.0f} s:")
    print(f"  in the daemon:             {100 * d / wall / n:.2f} % of a core "
          f"(frames per second {min(fps):.1f} to {max(fps):.1f})")
    print(f"  separate nimbo-search record: {100 * t / wall / n:.2f} % of a "
          f"core")
    print(f"  daemon / separate: {d / t:.2f}")


class Sender(threading.Thread):
    """Sends `data` (an MPEG-TS) to every port at its own rate, 1316-byte
    datagrams, each camera starting at its own offset in the clip."""

    def __init__(self, data, seconds, ports):
        super().__init__(daemon=True)
        self.data, self.seconds, self.ports = data, seconds, ports
        self.stop = threading.Event()
        self.behind = 0.0  # the most seconds it fell behind the clip's rate

    def run(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        chunk = 1316
        view = memoryview(self.data)
        chunks = len(self.data) // chunk
        per_second = chunks / self.seconds
        n = len(self.ports)
        # Cameras start at different places, so that their key frames do
        # not all come at once.
        offsets = [(i * chunks) // max(n, 1) // 7 for i in range(n)]
        start = time.monotonic()
        sent = 0
        while not self.stop.is_set() and sent < chunks:
            due = int((time.monotonic() - start) * per_second)
            self.behind = max(self.behind, (due - sent) / per_second)
            while sent < min(due, chunks):
                for port, off in zip(self.ports, offsets):
                    i = (sent + off) % chunks
                    sock.sendto(view[i * chunk:(i + 1) * chunk],
                                ("127.0.0.1", port))
                sent += 1
            time.sleep(0.002)


def capacity(args, folder, clip, seconds):
    with open(clip, "rb") as f:
        data = f.read()
    print(f"cameras on cores {args.cores} (4 Mbit/s, 25 fps), "
          f"{args.warm} s warm-up and {args.measure} s measured per step:")
    held = 0
    for n in [int(x) for x in args.steps.split(",")]:
        ports = free_udp_ports(n)
        sfolder = os.path.join(folder, f"step{n}")
        os.mkdir(sfolder)
        # Senders in groups of 25 per process thread, on the other cores.
        senders = [Sender(data, seconds, ports[i:i + 25])
                   for i in range(0, n, 25)]
        for s in senders:
            s.start()
        daemon = Daemon(args.server, sfolder,
                        [f"udp://127.0.0.1:{p}" for p in ports], args.cores)
        ok = wait_recording(daemon, n, 30)
        worst_lag = worst_fps = None
        use = 0.0
        if ok:
            time.sleep(args.warm)
            c0, w0 = cpu_seconds(daemon.proc.pid), time.time()
            lags, fpss = [], []
            while time.time() - w0 < args.measure:
                cams = daemon.cameras()
                ok = ok and all(c["state"] == "recording" for c in cams)
                lags += [c["lagMs"] or 0 for c in cams]
                time.sleep(1)
            use = (cpu_seconds(daemon.proc.pid) - c0) / (time.time() - w0)
            fpss = [c["framesPerSecond"] for c in daemon.cameras()]
            worst_lag, worst_fps = max(lags), min(fpss)
            ok = ok and worst_lag < 2500 and worst_fps >= 24
        daemon.stop()
        for s in senders:
            s.stop.set()
        for s in senders:
            s.join()
        shutil.rmtree(sfolder, ignore_errors=True)
        behind = max(s.behind for s in senders)
        if behind > 0.5:
            print(f"  {n:4d} cameras: this script could not send them at "
                  f"their rate ({behind:.1f} s behind): the step says nothing")
            break
        if worst_lag is None:
            print(f"  {n:4d} cameras: not all recording within 30 s")
        else:
            print(f"  {n:4d} cameras: {'holds' if ok else 'FAILS'}; daemon "
                  f"{100 * use:.0f} % of a core ({100 * use / n:.2f} % per "
                  f"camera), slowest camera {worst_fps:.1f} fps, worst "
                  f"commit lag {worst_lag} ms")
        if not ok:
            break
        held = n
    print(f"  held up to {held} cameras")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("server")
    p.add_argument("search")
    p.add_argument("--cameras", type=int, default=4)
    p.add_argument("--cores", default="0,1")
    p.add_argument("--sender-cores", default=None)
    p.add_argument("--steps", default="10,25,50,75,100")
    p.add_argument("--warm", type=int, default=5)
    p.add_argument("--measure", type=int, default=20)
    p.add_argument("--skip-cpu", action="store_true")
    p.add_argument("--skip-capacity", action="store_true")
    args = p.parse_args()
    if args.sender_cores is None:
        args.sender_cores = f"2-{os.cpu_count() - 1}"
    # Senders and this script stay off the daemon's cores.
    os.sched_setaffinity(0, set(range(2, os.cpu_count())))
    folder = tempfile.mkdtemp(prefix="nimbo-site-bench-")
    try:
        seconds = 60
        clip = os.path.join(folder, "clip.ts")
        make_clip(clip, seconds)
        if not args.skip_cpu:
            per_camera_cpu(args, folder, clip)
        if not args.skip_capacity:
            capacity(args, folder, clip, seconds)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
