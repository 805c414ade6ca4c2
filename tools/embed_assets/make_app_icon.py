#!/usr/bin/env python3
"""Draws the stand-in application icon (web/app-icon.png): a rounded blue
square with a white "K". Run once by hand; the PNG is committed."""
import struct
import sys
import zlib

SIZE = 64


def pixel(x, y):
    r = 14
    cx = min(max(x, r), SIZE - 1 - r)
    cy = min(max(y, r), SIZE - 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    # The letter: a stem and two diagonals.
    stem = 18 <= x <= 26 and 14 <= y <= 49
    d = x - 26
    upper = 0 <= d <= 20 and abs((31 - y) - d) <= 4 and y <= 32
    lower = 0 <= d <= 20 and abs((y - 31) - d) <= 4 and y >= 30
    if stem or upper or lower:
        return (255, 255, 255, 255)
    return (61, 109, 242, 255)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main(path):
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(SIZE)) for y in range(SIZE))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "web/app-icon.png")
