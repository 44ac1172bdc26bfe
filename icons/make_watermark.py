#!/usr/bin/env python3
"""Draws the watermark that recordings and clips carry in their bottom-right corner: the emblem and the
service's address, white and semi-transparent, over a soft dark halo so that it reads on light pictures as
well as on dark ones. Writes resources/watermark.png (or the file given as the first argument); the second
argument is the address (the service host, "kelvane.app" by default). The emblem's shape comes from
make_icons.py; the text is rasterised by ffmpeg's drawtext with DejaVu Sans Bold (fonts-dejavu-core). Run
it again after changing the drawing and commit the file it writes."""

import struct
import subprocess
import sys
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from make_icons import inside_emblem  # noqa: E402

WIDTH, HEIGHT = 360, 96
EMBLEM_BOX = (10, 10, 76)  # left, top, size
TEXT_LEFT = 96
FONT_SIZE = 34
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
WHITE_ALPHA = 0.85
HALO_ALPHA = 0.55
HALO_RADIUS = 3


def text_mask(text):
    """The text's coverage, one byte a pixel, left-aligned at TEXT_LEFT and centred in height."""
    escaped = text.replace("\\", "\\\\").replace(":", "\\:").replace("'", "\\'")
    command = [
        "ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"color=black:s={WIDTH}x{HEIGHT}",
        "-vf", f"drawtext=fontfile={FONT}:text='{escaped}':fontsize={FONT_SIZE}:fontcolor=white:"
               f"x={TEXT_LEFT}:y=(h-text_h)/2",
        "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-",
    ]
    data = subprocess.run(command, check=True, capture_output=True).stdout
    if len(data) != WIDTH * HEIGHT:
        raise SystemExit(f"ffmpeg gave {len(data)} bytes for a {WIDTH} x {HEIGHT} mask")
    return [[data[y * WIDTH + x] / 255 for x in range(WIDTH)] for y in range(HEIGHT)]


def emblem_mask():
    left, top, size = EMBLEM_BOX
    samples = 4
    mask = [[0.0] * WIDTH for _ in range(HEIGHT)]
    for py in range(top, top + size):
        for px in range(left, left + size):
            covered = 0
            for sy in range(samples):
                for sx in range(samples):
                    covered += inside_emblem((px - left + (sx + 0.5) / samples) / size,
                                             (py - top + (sy + 0.5) / samples) / size)
            mask[py][px] = covered / (samples * samples)
    return mask


def halo(mask):
    """The mask grown by HALO_RADIUS and softened by a box blur of the same radius."""
    r = HALO_RADIUS
    grown = [[max(mask[y][max(0, x - r):x + r + 1]) for x in range(WIDTH)] for y in range(HEIGHT)]
    grown = [[max(grown[yy][x] for yy in range(max(0, y - r), min(HEIGHT, y + r + 1))) for x in range(WIDTH)]
             for y in range(HEIGHT)]
    across = [[sum(row[max(0, x - r):x + r + 1]) / (2 * r + 1) for x in range(WIDTH)] for row in grown]
    return [[sum(across[yy][x] for yy in range(max(0, y - r), min(HEIGHT, y + r + 1))) / (2 * r + 1)
             for x in range(WIDTH)] for y in range(HEIGHT)]


def draw(text):
    shape = text_mask(text)
    emblem = emblem_mask()
    cover = [[max(shape[y][x], emblem[y][x]) for x in range(WIDTH)] for y in range(HEIGHT)]
    soft = halo(cover)
    rows = []
    for y in range(HEIGHT):
        row = bytearray()
        for x in range(WIDTH):
            white = WHITE_ALPHA * cover[y][x]
            dark = HALO_ALPHA * soft[y][x] * (1 - white)
            alpha = white + dark
            level = round(255 * white / alpha) if alpha > 0 else 0
            row += bytes((level, level, level, round(255 * alpha)))
        rows.append(bytes(row))
    return rows


def png(rows):
    raw = b"".join(b"\x00" + row for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    here = Path(__file__).resolve().parent
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else here.parent / "resources" / "watermark.png"
    text = sys.argv[2] if len(sys.argv) > 2 else "kelvane.app"
    out.write_bytes(png(draw(text)))


if __name__ == "__main__":
    main()
