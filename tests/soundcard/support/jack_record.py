#!/usr/bin/python3
"""Records one JACK output port of the decoder and measures what it played.

Usage: jack_record.py SERVER PORT_PATTERN SECONDS

Connects a client of its own to the first port matching PORT_PATTERN on the
JACK server SERVER, records SECONDS of float samples as they are (no integer
conversion, nothing clipped), and prints one line of key=value pairs: the
frequency and level of the pilot near 19 kHz, the level at 1 kHz, the
count of samples that are not finite, and the peak.
"""
import os
import sys
import threading

import jack
import numpy as np

RATE = 192000
PILOT = 19000.0


def tones(x, t, freqs):
    """Least-squares amplitudes of sines of the frequencies freqs, fitted
    together with an offset, in the samples x taken at times t."""
    columns = [np.ones_like(t)]
    for freq in freqs:
        columns += [np.sin(2 * np.pi * freq * t), np.cos(2 * np.pi * freq * t)]
    coef, *_ = np.linalg.lstsq(np.stack(columns, axis=1), x, rcond=None)
    return [float(np.hypot(coef[1 + 2 * i], coef[2 + 2 * i])) for i in range(len(freqs))]


def strongest(x, low, high):
    """The frequency in [low, high] with the most energy in the evenly sampled
    x: the peak of an 8-fold zero-padded spectrum (0.1 Hz apart). A dropped
    period widens the peak but does not move it."""
    size = 8 * len(x)
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)), size))
    freqs = np.fft.rfftfreq(size, 1 / RATE)
    band = np.where((freqs >= low) & (freqs <= high))[0]
    return float(freqs[band[np.argmax(spectrum[band])]])


def pilot_frequency(x, periods):
    """The pilot's frequency as played: the median over pairs of neighbouring
    periods of the advance of its phase at 19 kHz from one to the next. A period
    the decoder's client missed spoils the pairs beside it, not the figure;
    within a period the phase is fitted, so a period may hold holes."""
    phases = []
    for start, period in periods:
        if start < 0 or period < 256:
            phases.append(None)
            continue
        xw = x[start:start + period]
        tw = np.arange(start, start + period) / RATE
        keep = xw != 0.0
        if np.count_nonzero(keep) < period // 2:
            phases.append(None)
            continue
        basis = np.stack([np.sin(2 * np.pi * PILOT * tw[keep]), np.cos(2 * np.pi * PILOT * tw[keep]),
                          np.sin(2 * np.pi * 1000.0 * tw[keep]), np.cos(2 * np.pi * 1000.0 * tw[keep]),
                          np.ones(np.count_nonzero(keep))], axis=1)
        coef, *_ = np.linalg.lstsq(basis, xw[keep], rcond=None)
        phases.append((start, float(np.arctan2(coef[1], coef[0]))))
    offsets = []
    for a, b in zip(phases, phases[1:]):
        if a is None or b is None:
            continue
        step = np.angle(np.exp(1j * (b[1] - a[1])))
        offsets.append(step / (2 * np.pi) * RATE / (b[0] - a[0]))
    return PILOT + float(np.median(offsets))


def main():
    server, pattern, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    client = jack.Client(f"recorder{os.getpid()}", servername=server, no_start_server=True)
    port = client.inports.register("in")
    wanted = int(seconds * client.samplerate)
    data = np.zeros(wanted, dtype=np.float32)
    filled = [0]
    periods = []  # where each period of the server begins in data, and its length
    done = threading.Event()

    @client.set_process_callback
    def process(frames):
        if done.is_set():
            return
        block = np.frombuffer(port.get_buffer(), dtype=np.float32)
        n = min(len(block), wanted - filled[0])
        periods.append((filled[0], n))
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
    periods = [(start - RATE // 4, n) for start, n in periods]
    pilot_hz = pilot_frequency(x, periods)
    # Levels: the median over the server's periods, each fitted on its own, so
    # that a period the decoder's client missed on a loaded non-real-time
    # server (a hole, and a jump of phase after it) spoils that period alone and
    # not the figure. Each fit leaves out samples that are exactly zero (what
    # the output made of samples that were not numbers, or a missed period).
    pilot, level = [], []
    for start, period in periods:
        if start < 0 or period < 256:
            continue
        xw, tw = x[start:start + period], t[start:start + period]
        keep = xw != 0.0
        if np.count_nonzero(keep) < period // 2:
            continue
        p, l = tones(xw[keep], tw[keep], [pilot_hz, 1000.0])
        pilot.append(p)
        level.append(l)
    print(f"pilot_hz={pilot_hz:.4f} pilot={float(np.median(pilot)):.6f} tone={float(np.median(level)):.6f} "
          f"nonfinite={nonfinite} peak={float(np.max(np.abs(x))):.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
