#!/usr/bin/python3
"""Records one JACK output port of the decoder and measures what it played.

Usage: jack_record.py SERVER PORT_PATTERN SECONDS

Connects a client of its own to the first port matching PORT_PATTERN on the
JACK server SERVER, records SECONDS of float samples as they are (no integer
conversion, nothing clipped), and prints one line of key=value pairs: the
frequency and level of the strongest tone within 10 Hz of 19 kHz, the level at 1 kHz, the
count of samples that are not finite, and the peak.
"""
import os
import sys
import threading

import jack
import numpy as np

RATE = 192000


def tone(x, t, freq):
    """Least-squares amplitude of a sine of frequency freq in the samples x taken at times t."""
    basis = np.stack([np.sin(2 * np.pi * freq * t), np.cos(2 * np.pi * freq * t), np.ones_like(t)], axis=1)
    coef, *_ = np.linalg.lstsq(basis, x, rcond=None)
    return float(np.hypot(coef[0], coef[1]))


def strongest(x, low, high):
    """The frequency in [low, high] with the most energy in the evenly sampled
    x: the peak of an 8-fold zero-padded spectrum (0.1 Hz apart). A dropped
    period widens the peak but does not move it."""
    size = 8 * len(x)
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)), size))
    freqs = np.fft.rfftfreq(size, 1 / RATE)
    band = np.where((freqs >= low) & (freqs <= high))[0]
    return float(freqs[band[np.argmax(spectrum[band])]])


def main():
    server, pattern, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    client = jack.Client(f"recorder{os.getpid()}", servername=server, no_start_server=True)
    port = client.inports.register("in")
    wanted = int(seconds * client.samplerate)
    data = np.zeros(wanted, dtype=np.float32)
    filled = [0]
    done = threading.Event()

    @client.set_process_callback
    def process(frames):
        if done.is_set():
            return
        block = np.frombuffer(port.get_buffer(), dtype=np.float32)
        n = min(len(block), wanted - filled[0])
        data[filled[0]:filled[0] + n] = block[:n]
        filled[0] += n
        if filled[0] >= wanted:
            done.set()

    with client:
        sources = client.get_ports(pattern, is_output=True, is_audio=True)
        if not sources:
            print("error=no port matches " + pattern)
            return 1
        client.connect(sources[0], port)
        if not done.wait(seconds * 4 + 10):
            print("error=recording timed out")
            return 1

    nonfinite = int(np.count_nonzero(~np.isfinite(data)))
    x = np.nan_to_num(data.astype(np.float64))
    # The first quarter second holds the connection's start; measure the rest.
    x = x[RATE // 4:]
    t = np.arange(len(x)) / RATE
    pilot_hz = strongest(x, 18990.0, 19010.0)
    # Levels: the median over windows of 9600 samples (ten periods of the 1 kHz
    # tone), so that a period a loaded non-real-time server dropped spoils a
    # window or two but not the figure. Each fit leaves out samples that are
    # exactly zero (what the output made of samples that were not numbers).
    pilot, level = [], []
    for start in range(0, len(x) - 9600 + 1, 9600):
        xw, tw = x[start:start + 9600], t[start:start + 9600]
        keep = xw != 0.0
        pilot.append(tone(xw[keep], tw[keep], pilot_hz))
        level.append(tone(xw[keep], tw[keep], 1000.0))
    print(f"pilot_hz={pilot_hz:.4f} pilot={float(np.median(pilot)):.6f} tone={float(np.median(level)):.6f} "
          f"nonfinite={nonfinite} peak={float(np.max(np.abs(x))):.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
