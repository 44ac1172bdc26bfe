#!/usr/bin/env python3
"""Draws the program's emblem (a red K on black) and writes the bundle's icons into icons/:
32x32.png, 128x128.png, 128x128@2x.png (256 x 256), icon.icns and orlith.ico, the last two made from the
PNGs. Standard library only; run it again after changing the drawing and commit the files it writes."""

import struct
import sys
import zlib
from pathlib import Path

RED = (0xE2, 0x28, 0x3B)
BLACK = (0x00, 0x00, 0x00)


def inside_emblem(x, y):
    """The emblem in unit coordinates (0..1 both ways, y down): a stem and two arms meeting at its middle."""
    if not (0.16 <= y <= 0.84):
        return False
    if 0.16 <= x <= 0.34:
        return True
    # The arms: bands around the two lines from the stem's middle to the corners, cut off at the stem.
    if x < 0.30 or x > 0.82:
        return False
    for corner_y in (0.16, 0.84):
        # Line from (0.30, 0.5) to (0.80, corner_y); distance of the point to it.
        ax, ay, bx, by = 0.30, 0.5, 0.80, corner_y
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        px, py = ax + t * dx, ay + t * dy
        if ((x - px) ** 2 + (y - py) ** 2) ** 0.5 <= 0.085:
            return True
    return False


def draw(size):
    """RGBA rows, 4x4 supersampled, on a black square with slightly rounded corners."""
    rows = []
    samples = 4
    radius = size * 0.12
    for py in range(size):
        row = bytearray()
        for px in range(size):
            covered = 0
            for sy in range(samples):
                for sx in range(samples):
                    u = (px + (sx + 0.5) / samples) / size
                    v = (py + (sy + 0.5) / samples) / size
                    covered += inside_emblem(u, v)
            share = covered / (samples * samples)
            colour = [round(BLACK[i] + (RED[i] - BLACK[i]) * share) for i in range(3)]
            # The rounded corners are transparent.
            cx = min(max(px + 0.5, radius), size - radius)
            cy = min(max(py + 0.5, radius), size - radius)
            alpha = 255 if ((px + 0.5 - cx) ** 2 + (py + 0.5 - cy) ** 2) <= radius * radius else 0
            row += bytes(colour + [alpha])
        rows.append(bytes(row))
    return rows


def png(size):
    rows = draw(size)
    raw = b"".join(b"\x00" + row for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    """An ICO file holding PNG images (sizes up to 256; 256 is written as 0)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    data = b""
    for size, image in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return header + entries + data


def icns(images):
    """An ICNS file holding PNG images under the types for 32, 128 and 256 pixels."""
    types = {32: b"ic11", 128: b"ic07", 256: b"ic08"}
    body = b"".join(types[size] + struct.pack(">I", 8 + len(image)) + image for size, image in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent
    out.mkdir(parents=True, exist_ok=True)
    images = {size: png(size) for size in (32, 128, 256)}
    (out / "32x32.png").write_bytes(images[32])
    (out / "128x128.png").write_bytes(images[128])
    (out / "128x128@2x.png").write_bytes(images[256])
    (out / "icon.icns").write_bytes(icns([(32, images[32]), (128, images[128]), (256, images[256])]))
    (out / "orlith.ico").write_bytes(ico([(32, images[32]), (128, images[128]), (256, images[256])]))


if __name__ == "__main__":
    main()
