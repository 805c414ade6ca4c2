#!/usr/bin/env python3
"""Makes the benchmark inputs (not committed; written to bench/legacy/data/),
with LibreOffice for all but the crafted ones:

  big.doc          about 5 MB: 2.3 million characters, stored as UTF-16, in
                   paragraphs and numbered lists
  rows60k.xls      60,000 rows of text, numbers and dates
  table24k.doc     one table of 24,000 rows of four cells, some empty
  table48k.doc     the same of 48,000 rows
  wide.doc         one table of 2,000 rows of 30 cells: each row's properties
                   are too large for its formatting page and LibreOffice keeps
                   them in the Data stream
  tabled.doc       a small table, then 1.85 million characters in paragraphs
                   of three words (about 5 MB)
  tabled4.doc      four times that text (about 21 MB)
  crafted.doc      tabled.doc whose formatting pages point every paragraph
                   run at one block of 32 KB of properties in the Data stream
  crafted4.doc     the same made of tabled4.doc
  crafted_spread.doc   tabled.doc whose formatting pages each hold one
                   paragraph run with 80 blocks of the Data stream, each at
                   an offset of its own, all overlapping (every even offset
                   of the stream starts a block of 32 KB)

No writer makes the crafted files; they are inputs a reader must not be made
slow by. Each is made from its plain file with the same streams otherwise, so
the two are of a size.

  make_bench_files.py              makes them all
  make_bench_files.py NAME ...     makes only the named ones (and what they
                                   are made of), e.g. table24k crafted"""
import os
import random
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "data")

NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
      'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
      'xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" '
      'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"')

WORDS = ("alpha beta gamma delta epsilon report quarter revenue growth market customer product "
         "service region budget forecast analysis summary detail figure table note").split()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def make_doc(tmp, rng):
    parts = [f'<?xml version="1.0" encoding="UTF-8"?><office:document {NS} office:version="1.2" '
             'office:mimetype="application/vnd.oasis.opendocument.text"><office:styles>'
             '<text:list-style style:name="N"><text:list-level-style-number text:level="1" style:num-format="1" '
             'style:num-suffix="."/></text:list-style></office:styles><office:body><office:text>']
    size = 0
    i = 0
    while size < 2_300_000:
        if i % 50 == 49:
            parts.append('<text:list text:style-name="N">')
            for _ in range(5):
                s = sentence(rng, 8)
                size += len(s) + 4
                parts.append(f"<text:list-item><text:p>{s}</text:p></text:list-item>")
            parts.append("</text:list>")
        else:
            s = sentence(rng, 14)
            size += len(s) + 1
            parts.append(f"<text:p>{s}</text:p>")
        i += 1
    parts.append("</office:text></office:body></office:document>")
    path = os.path.join(tmp, "big.fodt")
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(parts))
    return path


def make_xls(tmp, rng):
    parts = [f'<?xml version="1.0" encoding="UTF-8"?><office:document {NS} office:version="1.2" '
             'office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:automatic-styles>'
             '<number:date-style style:name="D1"><number:year number:style="long"/><number:text>-</number:text>'
             '<number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/>'
             '</number:date-style><style:style style:name="ce1" style:family="table-cell" '
             'style:data-style-name="D1"/></office:automatic-styles><office:body><office:spreadsheet>'
             '<table:table table:name="Rows">']
    for r in range(60000):
        d = f"20{rng.randint(10, 29)}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}"
        parts.append(
            "<table:table-row>"
            f'<table:table-cell office:value-type="string"><text:p>{rng.choice(WORDS)} {r}</text:p></table:table-cell>'
            f'<table:table-cell office:value-type="float" office:value="{r}"><text:p>{r}</text:p></table:table-cell>'
            f'<table:table-cell office:value-type="float" office:value="{r * 1.25}"><text:p>x</text:p></table:table-cell>'
            f'<table:table-cell table:style-name="ce1" office:value-type="date" office:date-value="{d}"><text:p>{d}</text:p></table:table-cell>'
            f'<table:table-cell office:value-type="string"><text:p>{sentence(rng, 3)}</text:p></table:table-cell>'
            "</table:table-row>")
    parts.append("</table:table></office:spreadsheet></office:body></office:document>")
    path = os.path.join(tmp, "rows60k.fods")
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(parts))
    return path


def make_table(tmp, rng, name, rows, columns):
    parts = [f'<?xml version="1.0" encoding="UTF-8"?><office:document {NS} office:version="1.2" '
             'office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text>'
             '<text:p>Before the table.</text:p><table:table table:name="T">'
             f'<table:table-column table:number-columns-repeated="{columns}"/>']
    for r in range(rows):
        parts.append("<table:table-row>")
        for c in range(columns):
            text = "" if (r * columns + c) % 7 == 3 else f"{rng.choice(WORDS)} {r}.{c}"
            parts.append(f"<table:table-cell><text:p>{text}</text:p></table:table-cell>")
        parts.append("</table:table-row>")
    parts.append("</table:table><text:p>After the table.</text:p></office:text></office:body></office:document>")
    path = os.path.join(tmp, name + ".fodt")
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(parts))
    return path


def make_tabled(tmp, rng, name, copies):
    """A small table, then 1.85 million characters of short paragraphs (so
    many formatting pages) `copies` times over."""
    text = []
    for _ in range(copies):
        size = 0
        while size < 1_850_000:
            s = sentence(rng, 3)
            size += len(s) + 1
            text.append(f"<text:p>{s}</text:p>")
    table = ('<table:table table:name="T"><table:table-column table:number-columns-repeated="2"/>' +
             "".join(f"<table:table-row><table:table-cell><text:p>A{r}</text:p></table:table-cell>"
                     f"<table:table-cell><text:p>B{r}</text:p></table:table-cell></table:table-row>"
                     for r in range(3)) + "</table:table>")
    path = os.path.join(tmp, name + ".fodt")
    with open(path, "w", encoding="utf-8") as f:
        f.write(f'<?xml version="1.0" encoding="UTF-8"?><office:document {NS} office:version="1.2" '
                'office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text>'
                f'<text:p>Before the table.</text:p>{table}{"".join(text)}'
                "</office:text></office:body></office:document>")
    return path


# Compound files: the streams of the root storage read, and written anew.
END_OF_CHAIN, FREE_SECTOR, FAT_SECTOR = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD


def read_streams(data):
    """The root storage's streams of a compound file, by name."""
    sector = 1 << struct.unpack_from("<H", data, 30)[0]
    mini_sector = 1 << struct.unpack_from("<H", data, 32)[0]
    cutoff = struct.unpack_from("<I", data, 56)[0]
    words = sector // 4
    at = lambda s: (s + 1) * sector
    difat = list(struct.unpack_from("<109I", data, 76))
    s, count = struct.unpack_from("<II", data, 68)
    while count and s < 0xFFFFFFFA:
        more = struct.unpack_from("<%dI" % words, data, at(s))
        difat.extend(more[:-1])
        s, count = more[-1], count - 1
    fat = []
    for s in difat:
        if s < 0xFFFFFFFA:
            fat.extend(struct.unpack_from("<%dI" % words, data, at(s)))

    def chain(s, table):
        while s < 0xFFFFFFFA:
            yield s
            s = table[s]

    def read(start, size, unit, place):
        return b"".join(data[place(s):place(s) + unit] for s in chain(start, table_of[unit]))[:size]

    table_of = {sector: fat}
    mini_fat = []
    for s in chain(struct.unpack_from("<I", data, 60)[0], fat):
        mini_fat.extend(struct.unpack_from("<%dI" % words, data, at(s)))
    table_of[mini_sector] = mini_fat
    records = b"".join(data[at(s):at(s) + sector] for s in chain(struct.unpack_from("<I", data, 48)[0], fat))
    entries = []
    for off in range(0, len(records), 128):
        rec = records[off:off + 128]
        name_len = struct.unpack_from("<H", rec, 64)[0]
        entries.append((rec[:max(name_len - 2, 0)].decode("utf-16-le"), rec[66],
                        *struct.unpack_from("<II", rec, 116)))
    root_start, root_size = entries[0][2], entries[0][3]
    mini_stream = read(root_start, root_size, sector, at)
    streams = {}
    for name, kind, start, size in entries[1:]:
        if kind != 2 or name in streams:
            continue
        if size < cutoff:
            streams[name] = b"".join(mini_stream[s * mini_sector:(s + 1) * mini_sector]
                                     for s in chain(start, mini_fat))[:size]
        else:
            streams[name] = read(start, size, sector, at)
    return streams


def write_streams(streams):
    """A compound file of 4096-byte sectors holding `streams` (each of at
    least 4096 bytes, so none goes to the mini stream) in its root storage."""
    sector = 4096
    names = sorted(streams, key=lambda n: (len(n), n.upper()))
    assert all(len(streams[n]) >= sector for n in names)
    body, fat, starts = [], [], []
    for n in names:
        count = -(-len(streams[n]) // sector)
        starts.append(len(fat))
        fat.extend(range(len(fat) + 1, len(fat) + count))
        fat.append(END_OF_CHAIN)
        body.append(streams[n].ljust(count * sector, b"\0"))
    dir_sector = len(fat)
    fat.append(END_OF_CHAIN)
    fat_sectors = 1
    while len(fat) + fat_sectors > fat_sectors * (sector // 4):
        fat_sectors += 1
    assert fat_sectors <= 109
    first_fat = len(fat)
    fat.extend([FAT_SECTOR] * fat_sectors)
    fat.extend([FREE_SECTOR] * (fat_sectors * (sector // 4) - len(fat)))

    def record(name, kind, child, left, right, start, size):
        encoded = name.encode("utf-16-le") + b"\0\0"
        return (encoded.ljust(64, b"\0") + struct.pack("<HBB", len(encoded), kind, 1) +
                struct.pack("<III", left, right, child) + bytes(16 + 4 + 16) + struct.pack("<IQ", start, size))

    # A tree of the streams, each the right sibling of the one before.
    records = [record("Root Entry", 5, 0 + 1, FREE_SECTOR, FREE_SECTOR, END_OF_CHAIN, 0)]
    for k, n in enumerate(names):
        right = k + 2 if k + 1 < len(names) else FREE_SECTOR
        records.append(record(n, 2, FREE_SECTOR, FREE_SECTOR, right, starts[k], len(streams[n])))
    directory = b"".join(records).ljust(sector, b"\0")
    header = (bytes.fromhex("d0cf11e0a1b11ae1") + bytes(16) + struct.pack("<HHHHH", 0x3E, 4, 0xFFFE, 12, 6) +
              bytes(6) + struct.pack("<IIIIIIIII", 1, fat_sectors, dir_sector, 0, 4096, END_OF_CHAIN, 0,
                                     END_OF_CHAIN, 0) +
              struct.pack("<109I", *(list(range(first_fat, first_fat + fat_sectors)) +
                                     [FREE_SECTOR] * (109 - fat_sectors))))
    fat_bytes = struct.pack("<%dI" % len(fat), *fat)
    return header.ljust(sector, b"\0") + b"".join(body) + directory + fat_bytes


HUGE_PAPX = 0x6646
BLOCK = 32766  # the largest size a block's signed 16-bit count gives


def craft(plain, spread):
    """The crafted file of a plain .doc (see the docstring)."""
    streams = read_streams(plain)
    wd = bytearray(streams["WordDocument"])
    table = streams["1Table" if struct.unpack_from("<H", wd, 10)[0] & 0x0200 else "0Table"]
    csw = struct.unpack_from("<H", wd, 32)[0]
    cslw = struct.unpack_from("<H", wd, 34 + 2 * csw)[0]
    fc, lcb = struct.unpack_from("<II", wd, 38 + 2 * csw + 4 * cslw + 8 * 13)
    plc = table[fc:fc + lcb]
    n = (len(plc) - 4) // 8
    pages = struct.unpack_from("<%dI" % n, plc, 4 * (n + 1))
    if spread:
        # Every byte 0x7F: each offset starts a block of 0x7F7F bytes, properties
        # of four-byte operands that set nothing read here; each block named
        # starts at an offset of its own.
        data = b"\x7f" * (80 * len(pages) + 0x7F7F + 4096)
    else:
        # One block at offset 0 of properties of one-byte operands that set
        # nothing read here (sprmPFKeep off), but for its last: a row end.
        data = struct.pack("<h", BLOCK) + b"\x05\x24\x00" * (BLOCK // 3 - 1) + b"\x17\x24\x01"
        data += bytes(4096)
    for k, pn in enumerate(pages):
        base = (pn & 0x3FFFFF) * 512
        page = wd[base:base + 512]
        crun = page[511]
        if crun == 0:
            continue
        if spread:
            # One run over the page's paragraphs, its PAPX of 80 blocks.
            first, lim = struct.unpack_from("<I", page, 0)[0], struct.unpack_from("<I", page, 4 * crun)[0]
            page = bytearray(512)
            struct.pack_into("<II", page, 0, first, lim)
            grpprl = b"".join(struct.pack("<HI", HUGE_PAPX, k * 80 + j) for j in range(80))
            papx = bytes([0, (2 + len(grpprl)) // 2]) + b"\0\0" + grpprl
            at = 512 - 2 - len(papx)
            page[at:at + len(papx)] = papx
            page[8] = at // 2
            page[511] = 1
        else:
            # Every run's PAPX: the block at offset 0.
            at = 498
            page[at:at + 10] = bytes([0, 4, 0, 0]) + struct.pack("<HI", HUGE_PAPX, 0)
            for l in range(crun):
                page[4 * (crun + 1) + 13 * l] = at // 2
        wd[base:base + 512] = page
    streams["WordDocument"] = bytes(wd)
    streams["Data"] = data
    kept = ("WordDocument", "1Table", "0Table", "Data")
    return write_streams({name: streams[name].ljust(4096, b"\0") for name in kept if name in streams})


def soffice(src, fmt):
    """Converts with LibreOffice into bench/legacy/data/."""
    subprocess.run(["soffice", "--headless", "--convert-to", fmt, "--outdir", OUT, src], check=True)


def main():
    crafted = {"crafted": "tabled", "crafted4": "tabled4", "crafted_spread": "tabled"}
    names = set(sys.argv[1:] or ["big", "rows60k", "table24k", "table48k", "wide", "tabled", "tabled4", *crafted])
    names |= {crafted[n] for n in names & crafted.keys() if not os.path.exists(os.path.join(OUT, crafted[n] + ".doc"))}
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        if names & {"big", "rows60k"}:
            rng = random.Random(7)
            doc = make_doc(tmp, rng)
            xls = make_xls(tmp, rng)
            if "big" in names:
                soffice(doc, "doc:MS Word 97")
            if "rows60k" in names:
                soffice(xls, "xls:MS Excel 97")
        tables = {"table24k": (24000, 4), "table48k": (48000, 4), "wide": (2000, 30)}
        for name, (rows, columns) in tables.items():
            if name in names:
                soffice(make_table(tmp, random.Random(7), name, rows, columns), "doc:MS Word 97")
        for name, copies in (("tabled", 1), ("tabled4", 4)):
            if name in names:
                soffice(make_tabled(tmp, random.Random(7), name, copies), "doc:MS Word 97")
    for name, plain in crafted.items():
        if name in names:
            with open(os.path.join(OUT, plain + ".doc"), "rb") as f:
                made = craft(f.read(), spread=name == "crafted_spread")
            with open(os.path.join(OUT, name + ".doc"), "wb") as f:
                f.write(made)


if __name__ == "__main__":
    main()
