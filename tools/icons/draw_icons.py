#!/usr/bin/env python3
"""Draws Sorvanta's logo (32x32 RGBA PNG) and site icon (16x16 32-bit ICO): a blue shield with a
white check mark. Output: assets/logo.png and assets/images/favicon.ico (run from the checkout)."""
import struct
import zlib

SUPER = 8  # samples per pixel side, for smooth edges


def shield_inside(x, y):
    """Shield outline in unit coordinates (0..1, y down)."""
    top, shoulder, tip = 0.06, 0.5, 0.96
    if y < top or y > tip:
        return False
    if y <= shoulder:
        # flat sides with a shallow dip in the middle of the top edge
        dip = 0.05 * (1 - abs(x - 0.5) * 2) ** 2
        return 0.10 <= x <= 0.90 and y >= top + dip
    # sides curve in towards the tip
    t = (y - shoulder) / (tip - shoulder)
    half = 0.40 * (1 - t ** 1.6)
    return abs(x - 0.5) <= half


def near_segment(px, py, ax, ay, bx, by, width):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    cx, cy = ax + t * dx, ay + t * dy
    return (px - cx) ** 2 + (py - cy) ** 2 <= (width / 2) ** 2


def check_mark(x, y, width):
    return (near_segment(x, y, 0.28, 0.50, 0.44, 0.66, width)
            or near_segment(x, y, 0.44, 0.66, 0.74, 0.32, width))


def render(size):
    """Rows of (r, g, b, a) tuples, top row first."""
    rows = []
    stroke = 0.13 if size >= 32 else 0.16
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUPER):
                for sx in range(SUPER):
                    x = (px + (sx + 0.5) / SUPER) / size
                    y = (py + (sy + 0.5) / SUPER) / size
                    if not shield_inside(x, y):
                        continue
                    if check_mark(x, y, stroke):
                        c = (255, 255, 255)
                    else:
                        # light at the top left, deep blue at the bottom right
                        g = min(1.0, max(0.0, 0.55 * y + 0.45 * x))
                        c = (int(58 - 40 * g), int(140 - 70 * g), int(222 - 80 * g))
                    acc[0] += c[0]
                    acc[1] += c[1]
                    acc[2] += c[2]
                    acc[3] += 1
            n = acc[3]
            if n == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(acc[0] / n), round(acc[1] / n), round(acc[2] / n),
                            round(255 * n / SUPER ** 2)))
        rows.append(row)
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    h, w = len(rows), len(rows[0])
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(rows):
    h, w = len(rows), len(rows[0])
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((w + 31) // 32) * 4
    mask = b"".join(
        bytes(sum((0x80 >> (x % 8)) for x in range(byte * 8, min(w, byte * 8 + 8)) if row[x][3] == 0)
              if byte * 8 < w else 0 for byte in range(mask_row))
        for row in reversed(rows))
    bmp = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = bmp + pixels + mask
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(image), 6 + 16)
    return header + entry + image


if __name__ == "__main__":
    with open("assets/logo.png", "wb") as f:
        f.write(png(render(32)))
    with open("assets/images/favicon.ico", "wb") as f:
        f.write(ico(render(16)))
