#!/usr/bin/env python3
"""Draws the page's logo, the emblem in red on black, as a 360 x 360 progressive JPEG.

    ui/scripts/draw-logo.py ui/src/assets/logo.jpg

The picture is computed here (4 x 4 samples a pixel for smooth edges) and encoded through the system's
TurboJPEG library, which the native build already links.
"""
import ctypes
import math
import sys

SIZE = 360
SAMPLES = 4
QUALITY = 92
TJPF_RGB = 0
TJSAMP_444 = 0
TJFLAG_PROGRESSIVE = 16384


def thick_segment(ax, ay, bx, by, half_width):
    """The quadrilateral around segment a-b, half_width to each side."""
    dx, dy = bx - ax, by - ay
    length = math.hypot(dx, dy)
    nx, ny = -dy / length * half_width, dx / length * half_width
    return [(ax + nx, ay + ny), (bx + nx, by + ny), (bx - nx, by - ny), (ax - nx, ay - ny)]


def inside(polygon, x, y):
    result = False
    j = len(polygon) - 1
    for i in range(len(polygon)):
        xi, yi = polygon[i]
        xj, yj = polygon[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            result = not result
        j = i
    return result


# The emblem in unit coordinates: a ring, and inside it an angular K whose arms end on the ring's inner edge.
RING_OUTER, RING_INNER = 0.445, 0.395
ARM_LIMIT = 0.372
STEM = [(0.315, 0.255), (0.425, 0.255), (0.425, 0.745), (0.315, 0.745)]
UPPER_ARM = thick_segment(0.40, 0.60, 0.70, 0.23, 0.058)
LOWER_ARM = thick_segment(0.50, 0.46, 0.73, 0.78, 0.058)


def coverage(x, y):
    r = math.hypot(x - 0.5, y - 0.5)
    if RING_INNER <= r <= RING_OUTER:
        return True
    if r > ARM_LIMIT:
        return False
    return inside(STEM, x, y) or inside(UPPER_ARM, x, y) or inside(LOWER_ARM, x, y)


def colour(x, y):
    """A red that is a little brighter towards the upper left, as if lit."""
    light = max(0.0, 1.0 - math.hypot(x - 0.38, y - 0.30) / 0.75)
    return (170 + 75 * light, 18 + 30 * light, 28 + 28 * light)


def draw():
    pixels = bytearray(SIZE * SIZE * 3)
    step = 1.0 / (SIZE * SAMPLES)
    for py in range(SIZE):
        for px in range(SIZE):
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px * SAMPLES + sx + 0.5) * step
                    y = (py * SAMPLES + sy + 0.5) * step
                    hits += coverage(x, y)
            cx, cy = (px + 0.5) / SIZE, (py + 0.5) / SIZE
            share = hits / (SAMPLES * SAMPLES)
            # A faint glow around the ring keeps the black from being flat.
            glow = max(0.0, 1.0 - abs(math.hypot(cx - 0.5, cy - 0.5) - RING_OUTER) / 0.06) * 0.18
            red, green, blue = colour(cx, cy)
            base = 3 * (py * SIZE + px)
            pixels[base] = min(255, round(red * share + 120 * glow * (1 - share)))
            pixels[base + 1] = min(255, round(green * share + 8 * glow * (1 - share)))
            pixels[base + 2] = min(255, round(blue * share + 14 * glow * (1 - share)))
    return bytes(pixels)


def encode(rgb):
    turbo = ctypes.CDLL('libturbojpeg.so.0')
    turbo.tjInitCompress.restype = ctypes.c_void_p
    handle = turbo.tjInitCompress()
    out = ctypes.POINTER(ctypes.c_ubyte)()
    out_size = ctypes.c_ulong(0)
    status = turbo.tjCompress2(ctypes.c_void_p(handle), rgb, SIZE, 0, SIZE, TJPF_RGB, ctypes.byref(out),
                               ctypes.byref(out_size), TJSAMP_444, QUALITY, TJFLAG_PROGRESSIVE)
    if status != 0:
        raise SystemExit('TurboJPEG could not encode the logo')
    data = ctypes.string_at(out, out_size.value)
    turbo.tjFree(out)
    turbo.tjDestroy(ctypes.c_void_p(handle))
    return data


if __name__ == '__main__':
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    with open(sys.argv[1], 'wb') as target:
        target.write(encode(draw()))
