#!/usr/bin/python3
"""Draws the pictures of the classic interface's skin into web/files/classic.

Every picture keeps the name and the pixel size that the classic pages and
the embedded file table expect; the drawing itself is ours. The output is
deterministic, so running the script again changes no committed byte.

Usage: tools/draw_classic_skin.py [output folder]"""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(os.path.dirname(HERE), "web", "files", "classic")


def png(width, height, pixel, alpha=True):
    """A PNG of width x height whose pixel(x, y) gives (r, g, b[, a])."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            p = pixel(x, y)
            rows.extend(bytes(max(0, min(255, int(round(c)))) for c in (p if alpha else p[:3])))
    kind = 6 if alpha else 2

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", width, height, 8, kind, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + chunk(b"IEND", b""))


# A 1 x 1 transparent GIF.
SPACER_GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00"
              b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def vertical(top, bottom, height):
    return lambda x, y: mix(top, bottom, y / max(1, height - 1)) + (255,)


def panel(width, height, fill, edge, light):
    """A flat panel with a one-pixel frame, lighter along the top and left."""
    def pixel(x, y):
        if x == 0 or y == 0:
            return light + (255,)
        if x == width - 1 or y == height - 1:
            return edge + (255,)
        return mix(fill, edge, 0.25 * y / height) + (255,)
    return pixel


# Switch and button slices, 54 pixels high: a rounded track whose left edge
# is the _L slice, whose body the _M slice stretches, and whose right end
# (_R) carries the lamp that tells on from off.
TRACK_TOP, TRACK_BOTTOM = 8, 46


def track_colours(on, disabled):
    if disabled:
        return (70, 74, 80), (52, 55, 60), ((88, 110, 88) if on else (60, 60, 60))
    if on:
        return (58, 86, 62), (34, 58, 38), (90, 230, 90)
    return (72, 78, 88), (46, 50, 58), (40, 40, 40)


def in_track(y):
    return TRACK_TOP <= y < TRACK_BOTTOM


def track_fill(top, bottom, y):
    return mix(top, bottom, (y - TRACK_TOP) / (TRACK_BOTTOM - TRACK_TOP - 1)) + (255,)


CLEAR = (0, 0, 0, 0)


def slice_left(width, top, bottom):
    def pixel(x, y):
        inset = width - 1 - x
        if not in_track(y) or (inset >= 3 and (y < TRACK_TOP + 2 or y >= TRACK_BOTTOM - 2)):
            return CLEAR
        if x == 0:
            return (150, 160, 170, 255)
        return track_fill(top, bottom, y)
    return pixel


def slice_middle(top, bottom):
    def pixel(x, y):
        if not in_track(y):
            return CLEAR
        if y == TRACK_TOP:
            return (150, 160, 170, 255)
        return track_fill(top, bottom, y)
    return pixel


def slice_right(width, top, bottom, lamp):
    centre_x, centre_y, radius = width - 20.5, (TRACK_TOP + TRACK_BOTTOM - 1) / 2, 11
    def pixel(x, y):
        if not in_track(y) or (x >= width - 3 and (y < TRACK_TOP + 2 or y >= TRACK_BOTTOM - 2)):
            return CLEAR
        if x == width - 1:
            return (30, 34, 40, 255)
        distance = ((x - centre_x) ** 2 + (y - centre_y) ** 2) ** 0.5
        if width > 10 and distance <= radius:
            glow = 1 - 0.5 * distance / radius
            return tuple(c * glow for c in lamp) + (255,)
        return track_fill(top, bottom, y)
    return pixel


def box(on, disabled):
    """A widget box background of 150 x 54."""
    fill = (44, 64, 86) if not disabled else (50, 56, 62)
    if on:
        fill = mix(fill, (40, 90, 50), 0.35)
    return panel(150, 54, fill, (20, 30, 40), (90, 110, 130))


def marker(sign):
    """The background of a group's closed bar: a panel with + (closed) or - (open)."""
    base = panel(150, 54, (44, 64, 86), (20, 30, 40), (90, 110, 130))
    def pixel(x, y):
        cx, cy = 135, 27
        bar = abs(y - cy) <= 1 and abs(x - cx) <= 7
        stem = sign == "+" and abs(x - cx) <= 1 and abs(y - cy) <= 7
        return (230, 230, 230, 255) if bar or stem else base(x, y)
    return pixel


def pictures():
    out = {"web__s.gif": SPACER_GIF}
    out["web__bg_container.png"] = png(50, 50, lambda x, y: (34, 52, 72), alpha=False)
    out["web__bg_containerHeader.png"] = png(18, 19, vertical((214, 222, 230), (160, 170, 182), 19), alpha=False)
    out["web__bg_small.png"] = png(2, 2, lambda x, y: (16, 32, 48), alpha=False)
    out["web__widget_panel2.png"] = png(48, 48, panel(48, 48, (44, 64, 86), (20, 30, 40), (90, 110, 130)), alpha=False)
    out["web__sliderback.png"] = png(21, 21, vertical((14, 22, 32), (30, 42, 56), 21))
    out["web__sliderback-disabled.png"] = png(60, 60, vertical((40, 44, 48), (56, 60, 64), 60))
    out["web__sliderbar.png"] = png(60, 60, vertical((255, 196, 64), (214, 120, 16), 60))
    out["web__sliderbar-disabled.png"] = png(60, 60, vertical((150, 150, 150), (110, 110, 110), 60))
    for state in ("off", "on"):
        for disabled in (False, True):
            name = "web__widget_" + state + ("-disabled" if disabled else "")
            top, bottom, lamp = track_colours(state == "on", disabled)
            out[name + ".png"] = png(150, 54, box(state == "on", disabled))
            out[name + "_L.png"] = png(5, 54, slice_left(5, top, bottom))
            out[name + "_M.png"] = png(103, 54, slice_middle(top, bottom))
            out[name + "_R.png"] = png(42, 54, slice_right(42, top, bottom, lamp))
    for disabled in (False, True):
        name = "web__button" + ("-disabled" if disabled else "")
        top, bottom = ((96, 124, 156), (52, 72, 96)) if not disabled else ((80, 84, 90), (56, 60, 66))
        out[name + "_L.png"] = png(5, 54, slice_left(5, top, bottom))
        out[name + "_M.png"] = png(103, 54, slice_middle(top, bottom))
        out[name + "_R.png"] = png(4, 54, slice_right(4, top, bottom, (0, 0, 0)))
    out["web__subselection_headerselected.png"] = png(21, 21, vertical((214, 226, 238), (168, 186, 204), 21))
    out["web__subselection_headernotselected.png"] = png(21, 21, vertical((34, 52, 72), (22, 36, 52), 21))
    out["web__widget_closed.png"] = png(150, 54, marker("+"))
    out["web__widget_opened.png"] = png(150, 54, marker("-"))
    return out


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT
    os.makedirs(folder, exist_ok=True)
    for name, data in sorted(pictures().items()):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
