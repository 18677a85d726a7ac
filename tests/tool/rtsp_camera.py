#!/usr/bin/python3
# A camera stand-in for the live recording tests: an RTSP server (GStreamer's)
# that serves a moving test pattern as H.264 and a tone as AAC at real time,
# as cameras do, on 127.0.0.1. Prints the port it serves on, then runs until
# it is killed. Usage: rtsp_camera.py PORT (0: any free port); the stream is
# rtsp://127.0.0.1:PORT/camera.
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

PIPELINE = (
    "( videotestsrc is-live=true pattern=ball"
    " ! video/x-raw,width=320,height=240,framerate=25/1"
    " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25"
    " ! video/x-h264,profile=baseline"
    " ! rtph264pay name=pay0 pt=96 config-interval=1"
    "  audiotestsrc is-live=true wave=sine freq=440"
    " ! audio/x-raw,rate=48000,channels=1"
    " ! avenc_aac ! aacparse ! rtpmp4gpay name=pay1 pt=97 )"
)


def main():
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(sys.argv[1] if len(sys.argv) > 1 else "0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(PIPELINE)
    # One pipeline for every client, as a camera has one encoder.
    factory.set_shared(True)
    server.get_mount_points().add_factory("/camera", factory)
    if server.attach(None) == 0:
        sys.exit("cannot serve on port " + server.get_service())
    print(server.get_bound_port(), flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
