#!/usr/bin/env python3
"""Draws the program icon (lumora.ico) at the sizes Windows asks for, and
its largest size as lumora.png for the Linux desktop's menu.

A black rounded square with a white ring round a white dot: one node,
reached through the ring of the service. Drawn with 4x4 supersampling, PNG entries, standard
library only. Run it again after changing the drawing: python3 make_icon.py
"""
import math
import pathlib
import struct
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)


def coverage(size, x, y):
    """RGBA of the pixel at (x, y) for an icon of `size` pixels."""
    samples = 4
    inside_box = ring = dot = 0
    for sy in range(samples):
        for sx in range(samples):
            u = (x + (sx + 0.5) / samples) / size  # 0..1
            v = (y + (sy + 0.5) / samples) / size
            # rounded square, radius 0.22, margin 0.04
            m, r = 0.04, 0.22
            qx = max(abs(u - 0.5) - (0.5 - m - r), 0.0)
            qy = max(abs(v - 0.5) - (0.5 - m - r), 0.0)
            if math.hypot(qx, qy) <= r:
                inside_box += 1
                d = math.hypot(u - 0.5, v - 0.5)
                if 0.21 <= d <= 0.30:
                    ring += 1
                if math.hypot(u - 0.5, v - 0.5) <= 0.09:
                    dot += 1
    total = samples * samples
    white = min(ring + dot, inside_box)
    alpha = inside_box / total
    if inside_box == 0:
        return (0, 0, 0, 0)
    level = round(255 * white / inside_box)
    return (level, level, level, round(255 * alpha))


def png(size):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            row.extend(coverage(size, x, y))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    images = [png(size) for size in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        edge = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    for image in images:
        out += image
    target = pathlib.Path(__file__).with_name("lumora.ico")
    target.write_bytes(bytes(out))
    target.with_suffix(".png").write_bytes(images[-1])


if __name__ == "__main__":
    main()
