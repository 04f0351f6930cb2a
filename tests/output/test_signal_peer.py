"""Independent analysis of captured test signals (raw little-endian float32).

Usage: test_signal_peer.py FILE KIND FREQUENCY GAIN_DB [FILE KIND FREQUENCY GAIN_DB ...]
  KIND sine:   one tone at FREQUENCY (+-0.05 Hz) of amplitude 32767/32768 times
               GAIN_DB (+-0.01 dB when "-", no spur above -100 dBc then; +-0.1 dB
               when a gain is given).
  KIND square: a square at FREQUENCY whose even harmonics stay below -100 dBc
               of the fundamental while the odd ones are there.
Prints what it measured; exit status 1 when an expectation fails.
"""
import sys

import numpy as np
from scipy.signal import windows

RATE = 192000.0


def spectrum(x):
    w = windows.kaiser(len(x), 20.0)
    padded = np.zeros(4 * len(x))
    padded[: len(x)] = x * w
    return np.abs(np.fft.rfft(padded)) / np.sum(w) * 2.0, RATE / len(padded)


def peak_frequency(x, near):
    mag, step = spectrum(x)
    k = int(round(near / step))
    lo, hi = max(k - 40, 1), k + 40
    k = lo + int(np.argmax(mag[lo:hi]))
    a, b, c = np.log(mag[k - 1 : k + 2])
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * step


def fit(x, f):
    n = np.arange(len(x))
    basis = np.stack([np.cos(2 * np.pi * f * n / RATE), np.sin(2 * np.pi * f * n / RATE)], axis=1)
    coef, *_ = np.linalg.lstsq(basis, x, rcond=None)
    return np.hypot(*coef), x - basis @ coef


def check(path, kind, frequency, gain):
    frequency = float(frequency)
    x = np.fromfile(path, dtype="<f4").astype(np.float64)
    ok = True
    if kind == "sine":
        gain_db = 0.0 if gain == "-" else float(gain)
        f = peak_frequency(x, frequency)
        amplitude, residual = fit(x, f)
        level_db = 20 * np.log10(amplitude / (32767 / 32768))
        mag, step = spectrum(residual)
        spur_db = 20 * np.log10(np.max(mag[int(5 / step) :]) / amplitude)
        print(f"sine {frequency}: found {f:.4f} Hz, level {level_db:+.4f} dB, worst spur {spur_db:.1f} dBc")
        ok &= abs(f - frequency) <= 0.05
        ok &= abs(level_db - gain_db) <= (0.01 if gain == "-" else 0.1)
        if gain == "-":
            ok &= spur_db < -100
    elif kind == "square":
        mag, step = spectrum(x)
        fundamental = np.max(mag[int((frequency - 5) / step) : int((frequency + 5) / step)])

        def harmonic(h):
            centre = h * frequency / step
            return np.max(mag[int(centre - 10 / step * 0.5) : int(centre + 10 / step * 0.5)])

        odd = [20 * np.log10(harmonic(h) / fundamental) for h in (3, 5, 7)]
        even = max(20 * np.log10(harmonic(h) / fundamental) for h in range(2, int(90000 / frequency), 2))
        print(f"square {frequency}: odd harmonics {[round(v, 1) for v in odd]} dB, worst even {even:.1f} dBc")
        ok &= all(v > -20 for v in odd)
        ok &= even < -100
    else:
        print("unknown kind", kind)
        ok = False
    if not ok:
        print("  FAILED")
    return ok


def main():
    args = sys.argv[1:]
    results = [check(*args[i : i + 4]) for i in range(0, len(args), 4)]
    sys.exit(0 if args and all(results) else 1)


if __name__ == "__main__":
    main()
