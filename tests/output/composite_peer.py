#!/usr/bin/python3
"""An independent FM multiplex (composite) source and a stereo level meter.

generate DIR [options]
    Writes DIR/composite.f32 (float32 composite at 192 kHz), DIR/phase.f64
    (the pilot phase of every sample in cycles, in [0, 1)) and DIR/rds.f32
    (the RDS baseband that was modulated, 4 % of full scale), built the way a
    stereo encoder builds it:
        0.9 * (M + S * sin 2t) + pilot * sin t + rds(n) * (sin 3t or cos 3t)
    with M = (L + R) / 2, S = (L - R) / 2 and t the pilot phase in radians.
    --seconds S         length (default 1)
    --left F,F,...      tones in the left channel (Hz)
    --right F,F,...     tones in the right channel (Hz)
    --amplitude A       amplitude of every programme tone (default 0.2)
    --pilot A           pilot amplitude (default 0.09)
    --pilot-hz F        pilot frequency (default 19000)
    --start-phase C     pilot phase at sample 0, in cycles (default 0.3)
    --jump-at N         sample at which the pilot phase jumps ...
    --jump-cycles C     ... by C cycles (the carriers with it)
    --rds none|sin|cos  RDS carrier phase (default none)

measure LEFT.f32 RIGHT.f32 SKIP F,F,... [SEGMENT]
    For every frequency, the amplitude of the strongest component within
    30 Hz of it in each file (samples SKIP on), read from a flat-top window:
    one line "tone F LEFT RIGHT" per frequency. With SEGMENT, the median over
    segments of that many samples, so that a dropped period of a sound card
    spoils one segment and not the reading.

record SERVER PATTERN SECONDS LEFT.f32 RIGHT.f32
    Records the first two JACK output ports matching PATTERN on the JACK
    server SERVER for SECONDS, as float samples (nothing converted or
    clipped), into LEFT.f32 and RIGHT.f32.
"""
import os
import sys

import numpy as np
from scipy.signal import windows

RATE = 192000


def tones(freqs, n, amplitude):
    t = np.arange(n) / RATE
    out = np.zeros(n)
    for f in freqs:
        out += amplitude * np.sin(2 * np.pi * f * t + 0.1 * f / 1000.0)
    return out


def freq_list(text):
    return [float(f) for f in text.split(",") if f]


def generate(folder, args):
    opts = {"--seconds": "1", "--left": "", "--right": "", "--amplitude": "0.2", "--pilot": "0.09",
            "--pilot-hz": "19000", "--start-phase": "0.3", "--jump-at": "-1", "--jump-cycles": "0",
            "--rds": "none"}
    for key, value in zip(args[::2], args[1::2]):
        if key not in opts:
            raise SystemExit(f"unknown option {key}")
        opts[key] = value
    n = int(float(opts["--seconds"]) * RATE)
    amplitude = float(opts["--amplitude"])
    left = tones(freq_list(opts["--left"]), n, amplitude)
    right = tones(freq_list(opts["--right"]), n, amplitude)
    mono = (left + right) / 2
    side = (left - right) / 2

    cycles = float(opts["--start-phase"]) + float(opts["--pilot-hz"]) * np.arange(n) / RATE
    jump_at = int(opts["--jump-at"])
    if jump_at >= 0:
        cycles[jump_at:] += float(opts["--jump-cycles"])
    theta = 2 * np.pi * cycles

    t = np.arange(n) / RATE
    # A band-limited stand-in for the RDS waveform: well inside 2.4 kHz.
    rds = 0.04 * (0.6 * np.sin(2 * np.pi * 1187.5 * t) + 0.4 * np.sin(2 * np.pi * 593.75 * t + 1.0))
    carrier = {"none": np.zeros(n), "sin": np.sin(3 * theta), "cos": np.cos(3 * theta)}[opts["--rds"]]

    composite = 0.9 * (mono + side * np.sin(2 * theta)) + float(opts["--pilot"]) * np.sin(theta) + rds * carrier
    composite.astype("<f4").tofile(f"{folder}/composite.f32")
    np.mod(cycles, 1.0).astype("<f8").tofile(f"{folder}/phase.f64")
    rds.astype("<f4").tofile(f"{folder}/rds.f32")


def level(x, f):
    w = windows.flattop(len(x))
    spectrum = np.abs(np.fft.rfft(x * w)) * 2.0 / np.sum(w)
    step = RATE / len(x)
    lo, hi = int((f - 30) / step), int((f + 30) / step) + 1
    return float(np.max(spectrum[lo:hi]))


def segmented(x, f, segment):
    if segment <= 0:
        return level(x, f)
    return float(np.median([level(x[i:i + segment], f) for i in range(0, len(x) - segment + 1, segment)]))


def measure(left_path, right_path, skip, freqs, segment="0"):
    left = np.fromfile(left_path, dtype="<f4").astype(np.float64)[int(skip):]
    right = np.fromfile(right_path, dtype="<f4").astype(np.float64)[int(skip):]
    segment = int(segment)
    for f in freq_list(freqs):
        print(f"tone {f} {segmented(left, f, segment):.9g} {segmented(right, f, segment):.9g}")


def record(server, pattern, seconds, left_path, right_path):
    import threading

    import jack

    client = jack.Client(f"monitor-recorder{os.getpid()}", servername=server, no_start_server=True)
    ports = [client.inports.register("left"), client.inports.register("right")]
    wanted = int(float(seconds) * client.samplerate)
    data = np.zeros((2, wanted), dtype=np.float32)
    filled = [0]
    done = threading.Event()

    @client.set_process_callback
    def process(frames):
        if done.is_set():
            return
        n = min(frames, wanted - filled[0])
        for channel, port in enumerate(ports):
            data[channel, filled[0]:filled[0] + n] = np.frombuffer(port.get_buffer(), dtype=np.float32)[:n]
        filled[0] += n
        if filled[0] >= wanted:
            done.set()

    with client:
        sources = client.get_ports(pattern, is_output=True, is_audio=True)
        if len(sources) < 2:
            raise SystemExit(f"fewer than two ports match {pattern}")
        for source, port in zip(sources[:2], ports):
            client.connect(source, port)
        if not done.wait(float(seconds) * 4 + 10):
            raise SystemExit("recording timed out")
    data[0].astype("<f4").tofile(left_path)
    data[1].astype("<f4").tofile(right_path)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "generate":
        generate(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) in (6, 7) and sys.argv[1] == "measure":
        measure(*sys.argv[2:])
    elif len(sys.argv) == 7 and sys.argv[1] == "record":
        record(*sys.argv[2:])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
