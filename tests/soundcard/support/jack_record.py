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


def fit(x, t, freqs):
    """Least-squares complex amplitudes (sine part + 1j * cosine part) of the
    frequencies freqs, fitted together with an offset, in the samples x taken
    at times t."""
    columns = [np.ones_like(t)]
    for freq in freqs:
        columns += [np.sin(2 * np.pi * freq * t), np.cos(2 * np.pi * freq * t)]
    coef, *_ = np.linalg.lstsq(np.stack(columns, axis=1), x, rcond=None)
    return [complex(coef[1 + 2 * i], coef[2 + 2 * i]) for i in range(len(freqs))]


def period_fits(x, periods):
    """(start, length, pilot, tone) for each period of the server that lies in
    x and is at least half made of samples: the complex amplitudes at 19 kHz and
    1 kHz, fitted on that period alone. Samples that are exactly zero are left
    out (what the output made of samples that were not numbers, or a period the
    decoder's client missed)."""
    fits = []
    for start, length in periods:
        if start < 0 or length < 256:
            continue
        xw = x[start:start + length]
        keep = xw != 0.0
        if np.count_nonzero(keep) < length // 2:
            continue
        t = np.arange(start, start + length)[keep] / RATE
        fits.append((start, length, *fit(xw[keep], t, [PILOT, 1000.0])))
    return fits


def strongest(x, low, high):
    """The frequency in [low, high] with the most energy in the evenly sampled
    x: the peak of an 8-fold zero-padded spectrum (0.1 Hz apart). A dropped
    period widens the peak but does not move it."""
    size = 8 * len(x)
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)), size))
    freqs = np.fft.rfftfreq(size, 1 / RATE)
    band = np.where((freqs >= low) & (freqs <= high))[0]
    return float(freqs[band[np.argmax(spectrum[band])]])


def pilot_frequency(fits):
    """The pilot's frequency as played: the median over pairs of neighbouring
    periods of the advance of its phase from one to the next. A period the
    decoder's client missed spoils the pairs beside it, not the figure."""
    offsets = []
    for (start, length, a, _), (later, _, b, _) in zip(fits, fits[1:]):
        if later != start + length:
            continue
        step = np.angle(b / a)
        offsets.append(step / (2 * np.pi) * RATE / length)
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
    periods = [(start - RATE // 4, n) for start, n in periods]
    # Levels: the median over the server's periods, each fitted on its own, so
    # that a period the decoder's client missed on a loaded non-real-time
    # server (a hole, and a jump of phase after it) spoils that period alone and
    # not the figure.
    fits = period_fits(x, periods)
    pilot_hz = pilot_frequency(fits)
    pilot = [abs(p) for _, _, p, _ in fits]
    level = [abs(l) for _, _, _, l in fits]
    print(f"pilot_hz={pilot_hz:.4f} pilot={float(np.median(pilot)):.6f} tone={float(np.median(level)):.6f} "
          f"nonfinite={nonfinite} peak={float(np.max(np.abs(x))):.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
