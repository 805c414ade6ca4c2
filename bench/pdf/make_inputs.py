#!/usr/bin/env python3
"""Writes the benchmark inputs: a text-heavy PDF of 500 pages and one of
1,000 pages, each page with its own Flate-compressed content stream.

python3 make_inputs.py OUTDIR
"""
import os
import random
import sys
import zlib

WORDS = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut "
         "labore et dolore magna aliqua enim ad minim veniam quis nostrud exercitation ullamco laboris "
         "nisi aliquip ex ea commodo consequat duis aute irure in reprehenderit voluptate velit esse").split()


def page_text(rng, k):
    lines = [b"BT /F1 10 Tf 56 770 Td 12.5 TL", b"(Page %d) Tj T*" % k]
    for _ in range(58):
        words = " ".join(rng.choice(WORDS) for _ in range(14)).encode()
        lines.append(b"(" + words + b") Tj T*")
    lines.append(b"ET")
    return b"\n".join(lines)


def build(pages, seed):
    rng = random.Random(seed)
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}

    def obj(n, body):
        offsets[n] = len(out)
        out.extend(b"%d 0 obj\n" % n + body + b"\nendobj\n")

    obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    obj(3, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    kids = []
    n = 4
    for k in range(1, pages + 1):
        data = zlib.compress(page_text(rng, k), 6)
        obj(n + 1, b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream")
        obj(n, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
               b"/Contents %d 0 R >>" % (n + 1))
        kids.append(n)
        n += 2
    obj(2, b"<< /Type /Pages /Count %d /Kids [%s] >>" % (pages, b" ".join(b"%d 0 R" % k for k in kids)))
    xref = len(out)
    out.extend(b"xref\n0 %d\n0000000000 65535 f\r\n" % n)
    for i in range(1, n):
        out.extend(b"%010d 00000 n\r\n" % offsets[i])
    out.extend(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (n, xref))
    return bytes(out)


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(outdir, exist_ok=True)
    for pages in (500, 1000):
        with open(os.path.join(outdir, "bench_%d.pdf" % pages), "wb") as f:
            f.write(build(pages, pages))


if __name__ == "__main__":
    main()
