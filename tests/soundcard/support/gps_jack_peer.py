#!/usr/bin/python3
"""The GPS side of a transmitter site on a JACK server, for the decoder's GPS mode.

Usage: gps_jack_peer.py SERVER OUT_FILE SECONDS

Plays a 1 PPS (0.5 for 20 ms, rising on a whole frame once every 192,000
frames) into the decoder's input 0, loops the decoder's output 1 back into
its input 1 in place of the system capture, and records that output 1 as
float32 into OUT_FILE for SECONDS, starting a second after it is wired. Prints
"ready" once wired, "recorded" when the file is written, and keeps the pulse
going until its standard input closes.
"""
import os
import sys
import threading

import jack
import numpy as np


def main():
    server, out_file, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    client = jack.Client(f"gpspeer{os.getpid()}", servername=server, no_start_server=True)
    pps = client.outports.register("pps")
    rec = client.inports.register("rec")
    rate = client.samplerate
    wanted = int(seconds * rate)
    data = np.zeros(wanted, dtype=np.float32)
    state = {"frame": 0, "filled": 0, "skip": rate}
    done = threading.Event()

    @client.set_process_callback
    def process(frames):
        first = state["frame"]
        phase = (np.arange(first, first + frames) % rate)
        pps.get_array()[:] = np.where((phase >= 1000) & (phase < 1000 + 3840), 0.5, 0.0).astype(np.float32)
        state["frame"] = first + frames
        if state["skip"] > 0:
            state["skip"] -= frames
            return
        if done.is_set():
            return
        take = min(frames, wanted - state["filled"])
        data[state["filled"]:state["filled"] + take] = rec.get_array()[:take]
        state["filled"] += take
        if state["filled"] >= wanted:
            done.set()

    with client:
        for source in client.get_all_connections("quendrix:in_0"):
            client.disconnect(source, "quendrix:in_0")
        for source in client.get_all_connections("quendrix:in_1"):
            client.disconnect(source, "quendrix:in_1")
        client.connect(pps, "quendrix:in_0")
        client.connect("quendrix:out_1", "quendrix:in_1")
        client.connect("quendrix:out_1", rec)
        print("ready", flush=True)
        done.wait(seconds + 30)
        data.tofile(out_file)
        print("recorded", flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main()
