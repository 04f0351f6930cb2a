#!/usr/bin/python3
"""Writes the backup-file fixtures with the standard library only.

backup_wav.py <path> <kind> [frames]

Kinds:
  ramp      mono 192 kHz PCM16, frame i holds (i mod 65536) - 32768
  stereo    two channels at 192 kHz, PCM16
  rate48k   mono 48 kHz, PCM16
  headercut the first 20 bytes of a ramp file
  datacut   a ramp file whose header promises twice the frames it holds
  empty     mono 192 kHz PCM16 with no frames
  floatnan  mono 192 kHz 32-bit float; frame 5 is NaN, frame 7 +inf, frame 9
            -inf, every other frame i holds i / 65536
  pilot     mono 192 kHz PCM16, a composite: 0.3 sin(2 pi 5000 i / 192000)
            + 0.09 sin(2 pi (19000 i / 192000 + 0.37))
  loud      mono 192 kHz 32-bit float, 1.5 sin(2 pi 1000 i / 192000): beyond
            full scale
"""
import math
import struct
import sys
import wave


def pcm16(path, frames, channels=1, rate=192000, promise=None):
    data = bytearray()
    for i in range(frames):
        v = (i % 65536) - 32768
        data += struct.pack('<h', v) * channels
    with wave.open(path, 'wb') as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(data))
    if promise is not None:
        with open(path, 'r+b') as f:
            blob = bytearray(f.read())
            at = blob.find(b'data')
            struct.pack_into('<I', blob, at + 4, promise * 2 * channels)
            f.seek(0)
            f.write(blob)


def pilot_wav(path, frames):
    data = bytearray()
    for i in range(frames):
        x = 0.3 * math.sin(2 * math.pi * 5000 * i / 192000) + 0.09 * math.sin(2 * math.pi * (19000 * i / 192000 + 0.37))
        data += struct.pack('<h', round(x * 32767))
    with wave.open(path, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(192000)
        w.writeframes(bytes(data))


def float_wav(path, frames, loud=False):
    samples = []
    for i in range(frames):
        if loud:
            samples.append(1.5 * math.sin(2 * math.pi * 1000 * i / 192000))
        elif i == 5:
            samples.append(math.nan)
        elif i == 7:
            samples.append(math.inf)
        elif i == 9:
            samples.append(-math.inf)
        else:
            samples.append(i / 65536.0)
    data = b''.join(struct.pack('<f', s) for s in samples)
    fmt = struct.pack('<HHIIHH', 3, 1, 192000, 192000 * 4, 4, 32)
    body = b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt
    body += b'fact' + struct.pack('<II', 4, frames)
    body += b'data' + struct.pack('<I', len(data)) + data
    with open(path, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', len(body)) + body)


def main():
    path, kind = sys.argv[1], sys.argv[2]
    frames = int(sys.argv[3]) if len(sys.argv) > 3 else 4096
    if kind == 'ramp':
        pcm16(path, frames)
    elif kind == 'stereo':
        pcm16(path, frames, channels=2)
    elif kind == 'rate48k':
        pcm16(path, frames, rate=48000)
    elif kind == 'headercut':
        pcm16(path, frames)
        with open(path, 'r+b') as f:
            f.truncate(20)
    elif kind == 'datacut':
        pcm16(path, frames, promise=frames * 2)
    elif kind == 'empty':
        pcm16(path, 0)
    elif kind == 'floatnan':
        float_wav(path, frames)
    elif kind == 'pilot':
        pilot_wav(path, frames)
    elif kind == 'loud':
        float_wav(path, frames, loud=True)
    else:
        sys.exit('unknown kind ' + kind)


if __name__ == '__main__':
    main()
