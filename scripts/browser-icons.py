#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Draws the extension's icons (browser/extension/icons/vtapa-N.png): a blue disc with a
white tick, written as plain RGBA PNG files, so no image library is needed."""
import math
import struct
import sys
import zlib

BLUE = (11, 92, 173)
WHITE = (255, 255, 255)
TICK = [(0.28, 0.52), (0.44, 0.68), (0.73, 0.36)]  # the tick's corners, as parts of the size


def distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def pixel(size, x, y, samples=4):
    """The colour of one pixel, averaged over samples x samples points inside it."""
    r = g = b = a = 0.0
    for sy in range(samples):
        for sx in range(samples):
            u = (x + (sx + 0.5) / samples) / size
            v = (y + (sy + 0.5) / samples) / size
            if math.hypot(u - 0.5, v - 0.5) > 0.48:
                continue
            d = min(distance_to_segment(u, v, *TICK[i], *TICK[i + 1]) for i in range(2))
            colour = WHITE if d < 0.075 else BLUE
            r, g, b, a = r + colour[0], g + colour[1], b + colour[2], a + 255
    n = samples * samples
    if a == 0:
        return (0, 0, 0, 0)
    covered = a / 255
    return (round(r / covered), round(g / covered), round(b / covered), round(a / n))


def png(size):
    rows = b"".join(
        b"\0" + b"".join(bytes(pixel(size, x, y)) for x in range(size)) for y in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) +
            chunk(b"IEND", b""))


if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else "browser/extension/icons"
    for size in (16, 32, 48, 128):
        with open(f"{folder}/vtapa-{size}.png", "wb") as f:
            f.write(png(size))
