#!/usr/bin/env python3
"""Draws the program's icon: an opened hard-disk drive in grey levels.

Writes quillomere-16.png, quillomere-32.png, quillomere-48.png and
quillomere.ico next to this script. Only the standard library is used, so the
drawing can be changed and regenerated anywhere; the build itself only reads
the generated files.

Every colour is a grey level, which lets the same number serve as the grey and
as the palette index of the .ico's 8-bit images.
"""

import math
import pathlib
import struct
import zlib

HERE = pathlib.Path(__file__).resolve().parent
SIZES = (16, 32, 48)
SUPERSAMPLE = 4

BLACK = 0
NEAR_BLACK = 24
CASE_GREY = 60
PLATTER = 200
PLATTER_EDGE = 150
HUB = 90
ARM = 36


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r_inner, r_outer):
    return lambda x, y: r_inner * r_inner <= (x - cx) ** 2 + (y - cy) ** 2 <= r_outer * r_outer


def thick_segment(x0, y0, x1, y1, half_width):
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
        px, py = x0 + t * dx, y0 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= half_width * half_width

    return inside


def rounded_rect(x0, y0, x1, y1, radius):
    def inside(x, y):
        qx = max(x0 + radius - x, 0.0, x - (x1 - radius))
        qy = max(y0 + radius - y, 0.0, y - (y1 - radius))
        return qx * qx + qy * qy <= radius * radius and x0 <= x <= x1 and y0 <= y <= y1

    return inside


# The drawing in unit coordinates (0..1 across the icon), painted in order.
# On a pixel corner at every size, so the round shapes come out symmetric.
PLATTER_CENTRE = (0.4375, 0.4375)
PLATTER_RADIUS = 0.40
ARM_PIVOT = (0.85, 0.85)
# The head rests over the tracks between spindle and rim, clear of the
# spindle, so the two stay apart even at 16 pixels.
ARM_TIP = (0.62, 0.22)


def large_layers():
    cx, cy = PLATTER_CENTRE
    return [
        (rounded_rect(0.02, 0.02, 0.98, 0.98, 0.08), CASE_GREY),
        (rounded_rect(0.07, 0.07, 0.93, 0.93, 0.05), BLACK),
        (circle(cx, cy, PLATTER_RADIUS), PLATTER_EDGE),
        (circle(cx, cy, PLATTER_RADIUS - 0.03), PLATTER),
        (circle(cx, cy, 0.11), HUB),
        (circle(cx, cy, 0.045), BLACK),
        (thick_segment(*ARM_PIVOT, *ARM_TIP, 0.04), ARM),
        (circle(*ARM_TIP, 0.055), ARM),
        (circle(*ARM_PIVOT, 0.09), ARM),
        (circle(*ARM_PIVOT, 0.035), CASE_GREY),
    ]


def small_layers():
    # At 16 pixels the platter is a see-through ring on a near-black square:
    # the desktop shows through the ring, so the drive reads on light and
    # dark panels alike.
    cx, cy = PLATTER_CENTRE
    return [
        (ring(cx, cy, 0.13, PLATTER_RADIUS - 0.01), None),
        (thick_segment(*ARM_PIVOT, *ARM_TIP, 0.05), NEAR_BLACK),
    ]


def render(size):
    """Returns rows of (grey, opaque) pairs."""
    if size == 16:
        layers, background = small_layers(), NEAR_BLACK
    else:
        layers, background = large_layers(), BLACK
    n = SUPERSAMPLE
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            grey_sum = 0
            opaque_count = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    value = background
                    for inside, colour in layers:
                        if inside(x, y):
                            value = colour
                    if value is not None:
                        grey_sum += value
                        opaque_count += 1
            # The .ico mask has one bit per pixel, so coverage is decided by
            # majority and the grey is averaged over the covered samples only.
            opaque = opaque_count * 2 > n * n
            grey = round(grey_sum / opaque_count) if opaque else 0
            row.append((grey, opaque))
        rows.append(row)
    return rows


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, rows):
    size = len(rows)
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter: none
        for grey, opaque in row:
            raw += bytes((grey, 255 if opaque else 0))
    header = struct.pack(">IIBBBBB", size, size, 8, 4, 0, 0, 0)  # 8-bit grey + alpha
    path.write_bytes(
        b"\x89PNG\r\n\x1a\n"
        + png_chunk(b"IHDR", header)
        + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9))
        + png_chunk(b"IEND", b"")
    )


def padded(row_bytes):
    return row_bytes + b"\0" * (-len(row_bytes) % 4)


def ico_image(rows):
    """One 8-bit palette DIB with its 1-bit AND mask, rows bottom-up."""
    size = len(rows)
    palette = b"".join(bytes((i, i, i, 0)) for i in range(256))
    colours = b"".join(padded(bytes(grey for grey, _ in row)) for row in reversed(rows))
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray((size + 7) // 8)
        for x, (_, opaque) in enumerate(row):
            if not opaque:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += padded(bytes(bits))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 8, 0,
                         len(colours) + len(mask), 0, 0, 256, 0)
    return header + palette + colours + bytes(mask)


def write_ico(path, images):
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    blobs = b""
    for size, blob in images:
        # Width, height 0 would mean 256; colour count 0 means 256 colours.
        entries += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 8, len(blob), offset)
        offset += len(blob)
        blobs += blob
    path.write_bytes(directory + entries + blobs)


def main():
    images = []
    for size in SIZES:
        rows = render(size)
        write_png(HERE / f"quillomere-{size}.png", rows)
        images.append((size, ico_image(rows)))
    write_ico(HERE / "quillomere.ico", images)


if __name__ == "__main__":
    main()
