#!/usr/bin/python3
"""Independent analysis of a 192 kHz FM multiplex (composite) recording, from
the broadcast standards alone: pilot-tone stereo (ITU-R BS.450) and RDS
(IEC 62106). Nothing here knows how the decoder made the signal.

The pilot is found in the recording itself: its frequency, level and phase
theta (pilot = level x sin theta). The stereo subcarrier is then expected on
sin 2 theta and RDS on sin 3 theta (cos 3 theta for a quadrature stream).

Renders only: pilot() fits one constant frequency to the stretch it is given,
and stereo_decode and the RDS functions demodulate the whole recording on that
one line. A render (tools/render_composite) or a signal made with numpy keeps
the stream's clock, so its pilot holds one frequency from end to end. A live
capture (a sound card, a JACK server) does not: the output follows the
stream's speed, the pilot's frequency wanders with it, and over tens of
seconds one fitted line slides off it; a 29 s JACK capture read the pilot
1.9 dB low and the separation 7 dB where 2 s slices of it read 80 dB. Measure
live captures with analysis.py, which follows the pilot in 10 ms windows.

Library use:
  rec = load(path)                      # samples, rate, first timestamp (WAV comment)
  p = pilot(rec.x, rec.rate, a, b)      # fit over samples a..b
  stereo_decode(rec.x, rec.rate, p)     # M, S, L, R by coherent demodulation
  on, _ = rds_baseband(rec.x, rec.rate, p)
  bits, starts = rds_bits(on, rec.rate, p, a, b)
  rds_groups(bits, starts)              # groups recovered by a biphase demodulator

Command line: composite_analysis.py <wav>  prints the pilot fit over 0.2-4.5 s.
"""

import math
import sys

import numpy as np
import scipy.signal
import soundfile

RDS_POLYNOMIAL = 0x5B9  # x^10 + x^8 + x^7 + x^5 + x^4 + x^3 + 1
RDS_OFFSETS = {"A": 0x0FC, "B": 0x198, "C": 0x168, "C'": 0x350, "D": 0x1B4}
GROUP_ORDER = ["A", "B", "C", "D"]
VERSION_B = 0x0800  # in block B: the third block then carries C' instead of C


class Recording:
    def __init__(self, x, rate, first_timestamp):
        self.x = x
        self.rate = rate
        self.first_timestamp = first_timestamp


def load(path):
    with soundfile.SoundFile(path) as f:
        comment = f.comment or ""
        x = f.read(dtype="float64")
        rate = f.samplerate
    if x.ndim != 1:
        raise ValueError("expected a mono recording")
    first = int(comment.strip().split()[-1]) if comment.strip() else 0
    return Recording(x, rate, first)


def tone(x, rate, frequency, a, b):
    """Complex amplitude c of x[a:b] at `frequency`, with x ~ |c| sin(w n + arg c)
    and n the sample index in the whole recording; Blackman-Harris window
    (sidelobes below -92 dB)."""
    n = np.arange(a, b)
    w = scipy.signal.windows.blackmanharris(b - a)
    z = np.sum(w * x[a:b] * np.exp(-2j * np.pi * frequency / rate * n)) / np.sum(w)
    return 2j * z


class Pilot:
    def __init__(self, frequency, level, phase, rate):
        self.frequency = frequency  # Hz
        self.level = level          # amplitude
        self.phase = phase          # theta at sample 0, radians
        self.rate = rate

    def theta(self, n):
        return 2.0 * np.pi * self.frequency / self.rate * n + self.phase


def pilot(x, rate, a, b, nominal=19000.0, segments=8):
    """The pilot over samples a..b: frequency from the phase slope of segment
    fits, then level and phase from one fit at that frequency. One constant
    frequency: right for a render, wrong for a live capture longer than a
    second or two (see the module's notes)."""
    edges = np.linspace(a, b, segments + 1).astype(int)
    centres, phases = [], []
    for k in range(segments):
        c = tone(x, rate, nominal, edges[k], edges[k + 1])
        centres.append((edges[k] + edges[k + 1]) / 2.0)
        phases.append(np.angle(c))
    phases = np.unwrap(phases)
    slope = np.polyfit(np.array(centres), phases, 1)[0]
    frequency = nominal + slope * rate / (2.0 * np.pi)
    c = tone(x, rate, frequency, a, b)
    return Pilot(frequency, abs(c), float(np.angle(c)), rate)


def lowpass(x, rate, cutoff, taps=2047):
    """Zero-phase linear-phase FIR low-pass (Kaiser, about 120 dB stop band)."""
    h = scipy.signal.firwin(taps, cutoff, fs=rate, window=("kaiser", 12.0))
    return scipy.signal.fftconvolve(x, h, mode="same")


def stereo_decode(x, rate, p):
    """M = low-passed composite, S = low-passed 2 x composite x sin 2 theta;
    L = M + S, R = M - S. Also the quadrature term 2 x composite x cos 2 theta."""
    n = np.arange(len(x))
    theta = p.theta(n)
    m = lowpass(x, rate, 15000.0)
    s = lowpass(2.0 * x * np.sin(2.0 * theta), rate, 15000.0)
    q = lowpass(2.0 * x * np.cos(2.0 * theta), rate, 15000.0)
    return {"M": m, "S": s, "Q": q, "L": m + s, "R": m - s}


def band_rms(x, rate, low, high, a, b):
    """RMS of x[a:b] within low..high Hz (spectral mask over the stretch)."""
    seg = x[a:b]
    spectrum = np.fft.rfft(seg)
    f = np.fft.rfftfreq(len(seg), 1.0 / rate)
    spectrum[(f < low) | (f > high)] = 0.0
    return float(np.sqrt(np.mean(np.fft.irfft(spectrum, len(seg)) ** 2)))


def rds_baseband(x, rate, p, quadrature=False):
    """The RDS baseband on its carrier (sin 3 theta, or cos 3 theta) and on the
    other phase, each low-passed to 2.4 kHz."""
    theta = p.theta(np.arange(len(x)))
    on = np.cos(3.0 * theta) if quadrature else np.sin(3.0 * theta)
    off = np.sin(3.0 * theta) if quadrature else -np.cos(3.0 * theta)
    return lowpass(2.0 * x * on, rate, 2400.0), lowpass(2.0 * x * off, rate, 2400.0)


def rds_phase_error_degrees(inphase, quadrature, a, b):
    """Angle of the RDS signal's axis against the expected carrier phase."""
    i = inphase[a:b]
    q = quadrature[a:b]
    return math.degrees(0.5 * math.atan2(2.0 * float(np.sum(i * q)), float(np.sum(i * i - q * q))))


def rds_remainder(word26):
    """Remainder of a 26-bit received block by the generator polynomial: the
    offset word for a block without errors."""
    r = word26
    for bit in range(25, 9, -1):
        if (r >> bit) & 1:
            r ^= RDS_POLYNOMIAL << (bit - 10)
    return r & 0x3FF


def rds_bits(baseband, rate, p, a, b, phases=64):
    """Biphase decisions with the bit clock at pilot / 16: every bit is the
    difference of its two half-bit integrals, on the clock phase (of `phases`
    tried) that gives the largest mean decision. Returns the bit decisions and
    the sample index where each bit period starts."""
    period = 16.0 * rate / p.frequency
    best = None
    for k in range(phases):
        start = a + period * k / phases
        count = int((b - start) // period) - 1
        starts = start + period * np.arange(count)
        halves = []
        for h in range(2):
            lo = np.round(starts + h * period / 2).astype(int)
            hi = np.round(starts + (h + 1) * period / 2).astype(int)
            cs = np.concatenate([[0.0], np.cumsum(baseband)])
            halves.append(cs[hi] - cs[lo])
        decision = halves[0] - halves[1]
        strength = float(np.mean(np.abs(decision)))
        if best is None or strength > best[0]:
            best = (strength, decision, starts)
    _, decision, starts = best
    return (decision > 0).astype(int), starts


def rds_groups(bits, starts):
    """Differential decoding, then block synchronisation by the remainders:
    returns (groups, failures) where groups are (start sample, [A, B, C, D]
    information words) for every run of four blocks in order, and failures
    counts the blocks that did not check once synchronised. The third block
    must carry C in a version-A group and C' in a version-B one."""
    data = np.bitwise_xor(bits[1:], bits[:-1])
    starts = starts[1:]
    n = len(data)
    words = np.zeros(n, dtype=np.int64)
    acc = 0
    for i in range(n):
        acc = ((acc << 1) | int(data[i])) & 0x3FFFFFF
        words[i] = acc  # the block that ends at bit i
    def kind(end):
        r = rds_remainder(int(words[end]))
        for name, offset in RDS_OFFSETS.items():
            if r == offset:
                return name
        return None
    # Synchronise on the first A followed by B at 26 bits.
    sync = None
    for end in range(25, n - 26):
        if kind(end) == "A" and kind(end + 26) == "B":
            sync = end - 25
            break
    if sync is None:
        return [], 0
    groups, failures = [], 0
    for g in range(sync, n - 103, 104):
        info, ok = [], True
        for blk in range(4):
            end = g + 26 * blk + 25
            name = kind(end)
            expected = GROUP_ORDER[blk]
            if blk == 2 and info[1] & VERSION_B:
                expected = "C'"
            if name != expected:
                ok = False
                failures += 1
            info.append(int(words[end]) >> 10)
        if ok:
            groups.append((float(starts[g]), info))
    return groups, failures


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    rec = load(argv[1])
    a, b = int(0.2 * rec.rate), min(len(rec.x), int(4.5 * rec.rate))
    p = pilot(rec.x, rec.rate, a, b)
    print("first timestamp %d, pilot %.4f Hz, level %.7f, phase %.3f deg" %
          (rec.first_timestamp, p.frequency, p.level, math.degrees(p.phase)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
