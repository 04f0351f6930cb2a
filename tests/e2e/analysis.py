"""Measurements of a captured composite (192 kHz float samples): the pilot, the
stereo programme demodulated with the pilot's doubled phase, and the gaps a
lost block leaves in the programme.

Tone figures come from projections over whole numbers of periods: every
component of the test stream (pilot, tones, their images around 38 kHz) lies
on a 1 kHz grid, so windows of 192 samples' multiples keep them apart exactly.

A live capture comes on the server's frame axis (Periods.timeline() in jack_capture.py), with
NaN where the recorder missed a period: every figure here is taken from the
samples that came, each at its own place, so a missed period shifts nothing."""
import os
import sys

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "soundcard", "support"))
import jack_record  # noqa: E402

RATE = 192000
PILOT_HZ = 19000.0
FADE = 1024 + 192      # samples the output's fades may take at each edge of a gap
WINDOW = 1920          # 10 ms: whole periods of 1 kHz and of the pilot

_LOWPASS = signal.butter(8, 8000, fs=RATE, output="sos")


def strongest(x, low, high):
    """The frequency in [low, high] with the most energy in x (the peak of a zero-padded spectrum); a
    period the recorder missed counts as silence in its place, which widens the peak but does not move it."""
    return jack_record.strongest(np.nan_to_num(np.asarray(x, dtype=np.float64)), low, high)


def whole(x):
    """Whether x holds no sample the recorder missed."""
    return bool(np.all(np.isfinite(x)))


def amplitude(x, freq, first=0):
    """Complex amplitude of the tone `freq` in x, whose sample 0 is sample `first` of the capture."""
    n = np.arange(first, first + len(x))
    return 2.0 / len(x) * np.sum(x * np.exp(-2j * np.pi * freq * n / RATE))


def pilot_windows(x, first=0, window=WINDOW):
    """The starts of x's whole windows (10 ms unless told) and the pilot's complex amplitude in each, less
    the windows that hold a sample the recorder missed."""
    starts = np.array([a for a in range(0, len(x) - window + 1, window) if whole(x[a:a + window])], dtype=np.int64)
    return starts, np.array([amplitude(x[a:a + window], PILOT_HZ, first + a) for a in starts])


def output_lost_time(x, at, length, degrees=20.0):
    """Whether the output lost time in the stretch [at, at + length) the
    recorder missed: the pilot's phase after it is off its line before it by
    more than `degrees` (the card played a buffer again while the decoder was
    late, and the programme came after it later), where a stretch the
    recorder alone missed keeps the line. A loss of whole multiples of three
    periods (16 ms) would keep it too; a stretch without a whole 10 ms window
    either side counts as lost."""
    before, after = x[at - WINDOW:at], x[at + length:at + length + WINDOW]
    if at < WINDOW or len(after) < WINDOW or not (whole(before) and whole(after)):
        return True
    line = amplitude(before, PILOT_HZ, at - WINDOW)
    if abs(line) < 1e-6:  # no pilot before it: nothing played on a line
        return False
    return abs(float(np.angle(amplitude(after, PILOT_HZ, at + length) / line))) > np.radians(degrees)


def pilot_phase(x, first=0):
    """The pilot's phase at every sample of x, against a 19 kHz line on the
    capture's clock: measured in 10 ms windows and interpolated between their
    centres, so it follows an output that tracks the stream's speed."""
    x = np.asarray(x, dtype=np.float64)
    starts, amplitudes = pilot_windows(x, first)
    phases = np.unwrap(np.angle(amplitudes))
    centres = starts + WINDOW / 2
    if len(phases) < 2:
        return np.full(len(x), phases[0] if len(phases) else 0.0)
    # Straight on past the first and last centre.
    ends = np.array([-1.0, float(len(x))])
    slopes = [(phases[1] - phases[0]) / (centres[1] - centres[0]), (phases[-1] - phases[-2]) / (centres[-1] - centres[-2])]
    centres = np.concatenate(([ends[0]], centres, [ends[1]]))
    phases = np.concatenate(([phases[0] + slopes[0] * (ends[0] - centres[1])], phases,
                             [phases[-1] + slopes[1] * (ends[1] - centres[-2])]))
    return np.interp(np.arange(len(x)), centres, phases)


def stereo(x, first=0):
    """Pilot level; left and right at 1 kHz and 3 kHz, from the sum below the
    pilot and the difference demodulated on the pilot's doubled phase. Each
    figure is the median over 0.1 s windows: the output follows the stream's
    speed, so over longer windows a tone would smear off its nominal frequency."""
    x = np.asarray(x, dtype=np.float64)
    n = np.arange(first, first + len(x))
    # The pilot is P sin(psi); the difference rides on sin(2 psi).
    psi = 2 * np.pi * PILOT_HZ * n / RATE + pilot_phase(x, first) + np.pi / 2
    difference = 2.0 * x * np.sin(2 * psi)
    figures = {"pilot": [], "left1k": [], "right1k": [], "left3k": [], "right3k": []}
    span = WINDOW * 10
    for a in range(0, len(x) - span + 1, span):
        if not whole(x[a:a + span]):
            continue
        figures["pilot"].append(abs(amplitude(x[a:a + span], PILOT_HZ, first + a)))
        for freq, name in ((1000.0, "1k"), (3000.0, "3k")):
            mono = amplitude(x[a:a + span], freq, first + a)
            side = amplitude(difference[a:a + span], freq, first + a)
            figures["left" + name].append(abs(mono + side))
            figures["right" + name].append(abs(mono - side))
    return {name: float(np.median(values)) for name, values in figures.items()}


EDGE_REACH = 1024       # samples either side of an edge of the programme that must have come to place it
ENVELOPE_REACH = 480   # samples either side of a missed one whose envelope it spoils (filter and average)


def programme_envelope(x, width=96):
    """RMS of the programme below the pilot, over `width` samples around each
    sample; NaN near the samples the recorder missed."""
    x = np.asarray(x, dtype=np.float64)
    low = signal.sosfiltfilt(_LOWPASS, np.nan_to_num(x))
    power = np.convolve(low * low, np.ones(width) / width, mode="same")
    envelope = np.sqrt(np.maximum(power, 0.0))
    missed = ~np.isfinite(x)
    if np.any(missed):
        reach = np.convolve(missed.astype(np.float64), np.ones(2 * ENVELOPE_REACH + 1), mode="same") > 0.5
        envelope[reach] = np.nan
    return envelope


def quiet_runs(envelope, reference, minimum, ratio=0.01, missed_quiet=False):
    """[start, end) of the runs at least `minimum` samples long where the
    envelope stays below `ratio` times `reference`; where the recorder missed
    the programme the envelope counts as loud, or with `missed_quiet` as quiet."""
    low = envelope < ratio * reference
    if missed_quiet:
        low |= np.isnan(envelope)
    edges = np.flatnonzero(np.diff(np.concatenate(([0], low.astype(np.int8), [0]))))
    runs = edges.reshape(-1, 2)
    return [(int(a), int(b)) for a, b in runs if b - a >= minimum]


def playing_span(envelope, reference):
    """First and last sample at which the programme plays."""
    loud = np.flatnonzero(envelope >= 0.5 * reference)
    return (int(loud[0]), int(loud[-1]) + 1) if len(loud) else (0, 0)


def find_gap(x, expected):
    """The programme gap a lost block of `expected` samples left while the
    stream played, as [start, end), or None."""
    envelope = programme_envelope(x)
    reference = float(np.median(envelope[envelope > 0.02])) if np.any(envelope > 0.02) else 0.0
    if reference == 0.0:
        return None
    begin, end = playing_span(envelope, reference)
    # A stretch the recorder missed inside the gap is part of it; one at its edge leaves that edge unknown
    # (Periods.missed_in tells).
    runs = [r for r in quiet_runs(envelope, reference, expected // 2, missed_quiet=True) if r[0] > begin and r[1] < end]
    return max(runs, key=lambda r: r[1] - r[0]) if runs else None


def programme_gap(x, gap, tones, expected):
    """What the gap holds and what it did to the timeline: its length, the
    programme left inside it (dB against the tones' level, pilot removed), the
    slip of the 1 kHz tone across it (samples, modulo its period) and the
    largest step of the pilot's phase around and inside it (degrees)."""
    x = np.asarray(x, dtype=np.float64)
    start, end = gap
    inside = x[start + FADE:start + expected - FADE]
    first = start + FADE
    # Remove the pilot as it plays inside; what stays is programme (and noise).
    # Its level comes from 10 ms windows like its phase: the output follows the
    # stream's speed, and over the whole gap a pilot a few ppm off 19 kHz would
    # project short by more than the programme limit.
    n = np.arange(first, first + len(inside))
    level = float(np.median(np.abs(pilot_windows(inside, first)[1])))
    residual = inside - level * np.cos(2 * np.pi * PILOT_HZ * n / RATE + pilot_phase(inside, first))
    residual = residual[np.isfinite(residual)]
    programme = min(tones["left1k"], tones["right3k"]) / np.sqrt(2)
    inside_db = 20 * np.log10(max(float(np.sqrt(np.mean(residual ** 2))), 1e-12) / programme)

    span = WINDOW * 10
    before = amplitude(x[start - FADE - span:start - FADE], 1000.0, start - FADE - span)
    after = amplitude(x[end + FADE:end + FADE + span], 1000.0, end + FADE)
    slip = np.angle(after / before) / (2 * np.pi) * (RATE / 1000.0)

    # The pilot's phase in 10 ms windows from 0.2 s before the gap to 0.2 s
    # after it. The output follows the stream's speed, so the phase may bend
    # slowly; a step shows as one window's advance off its neighbours'. A window
    # the recorder missed part of is left out, and the advances beside it.
    lo, hi = start - RATE // 5, end + RATE // 5
    windows = np.array([amplitude(x[a:a + WINDOW], PILOT_HZ, a) for a in range(lo, hi - WINDOW, WINDOW)])
    advance = np.angle(windows[1:] / windows[:-1])
    steps = np.abs(advance[1:-1] - (advance[:-2] + advance[2:]) / 2)
    step = float(np.max(steps[np.isfinite(steps)])) * 180 / np.pi
    return {"length": end - start, "inside_db": inside_db, "tone_slip_samples": float(slip),
            "pilot_step_degrees": step}


QUARTER = RATE // 4    # the pilot's frequency is judged in every quarter second
JOINT_WINDOWS = 3      # windows either side of a joint from which its phase step is judged
JOINT_SPAN = JOINT_WINDOWS * WINDOW


def pilot_track(x, first=0, window=WINDOW):
    """The pilot's phase (radians, unwrapped) in x's whole windows (10 ms
    unless told), against a 19 kHz line on the capture's clock: {"starts",
    "phases", "window"}."""
    starts, amplitudes = pilot_windows(np.asarray(x, dtype=np.float64), first, window)
    return {"starts": starts, "phases": np.unwrap(np.angle(amplitudes)), "window": window}


def quarter_offsets(track, begin, end):
    """(first sample, Hz off 19 kHz) of each whole quarter second in [begin,
    end) of the track's samples: the slope of the pilot's phase over it."""
    starts, phases, window = track["starts"], track["phases"], track.get("window", WINDOW)
    out = []
    for a in range(begin, end - QUARTER + 1, QUARTER):
        inside = (starts >= a) & (starts + window <= a + QUARTER)
        if np.count_nonzero(inside) < 2:
            continue
        slope = np.polyfit(starts[inside] + window / 2, phases[inside], 1)[0]
        out.append((a, float(slope * RATE / (2 * np.pi))))
    return out


def joint_steps(track, begin, end):
    """(window start, degrees) for every window starting in [begin, end) with
    JOINT_WINDOWS windows either side: how far the pilot's phase, carried on
    from the windows before, misses the phase carried back from the windows
    after. A joint inside the window (or at its edge) shows as its step; a
    pilot off 19 kHz, or following the stream's speed, shows as nothing."""
    starts, phases = track["starts"], track["phases"]
    centres = starts + track.get("window", WINDOW) / 2
    out = []
    for k in range(JOINT_WINDOWS, len(starts) - JOINT_WINDOWS):
        if not begin <= starts[k] < end:
            continue
        before = slice(k - JOINT_WINDOWS, k)
        after = slice(k + 1, k + 1 + JOINT_WINDOWS)
        ahead = np.polyval(np.polyfit(centres[before], phases[before], 1), centres[k])
        back = np.polyval(np.polyfit(centres[after], phases[after], 1), centres[k])
        step = (ahead - back + np.pi) % (2 * np.pi) - np.pi
        out.append((int(starts[k]), float(abs(step) * 180 / np.pi)))
    return out
