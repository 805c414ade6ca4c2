#!/usr/bin/env python3
"""Writes seed corpora for the legacy fuzz targets from the committed fixtures:
corpus/compound (whole files), corpus/word (length-prefixed WordDocument and
table stream pairs) and corpus/xls (Workbook streams)."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIX = os.path.join(HERE, "..", "..", "tests", "fixtures", "legacy")


def streams(data):
    ss = 1 << struct.unpack_from("<H", data, 30)[0]
    fat = []
    for s in struct.unpack_from("<109I", data, 76):
        if s < 0xFFFFFFFB:
            fat += struct.unpack_from("<%dI" % (ss // 4), data, (s + 1) * ss)

    def chain(s, table, get):
        out, seen = b"", set()
        while s < 0xFFFFFFFB and s < len(table) and s not in seen:
            seen.add(s)
            out += get(s)
            s = table[s]
        return out

    reg = lambda s: data[(s + 1) * ss:(s + 2) * ss]
    d = chain(struct.unpack_from("<I", data, 48)[0], fat, reg)
    cutoff = struct.unpack_from("<I", data, 56)[0]
    mf_bytes = chain(struct.unpack_from("<I", data, 60)[0], fat, reg)
    mf = list(struct.unpack("<%dI" % (len(mf_bytes) // 4), mf_bytes))
    root_start, root_size = struct.unpack_from("<II", d, 116)
    ms = chain(root_start, fat, reg)[:root_size]
    out = {}
    for i in range(1, len(d) // 128):
        r = d[128 * i:128 * (i + 1)]
        if r[66] != 2:
            continue
        n = struct.unpack_from("<H", r, 64)[0]
        name = r[:max(n - 2, 0)].decode("utf-16-le", "replace")
        st, sz = struct.unpack_from("<II", r, 116)
        if sz < cutoff:
            body = chain(st, mf, lambda s: ms[64 * s:64 * (s + 1)])
        else:
            body = chain(st, fat, reg)
        out[name] = body[:sz]
    return out


def main():
    for sub in ("compound", "word", "xls"):
        os.makedirs(os.path.join(HERE, "corpus", sub), exist_ok=True)
    for f in sorted(os.listdir(FIX)):
        if not (f.endswith(".doc") or f.endswith(".xls")):
            continue
        data = open(os.path.join(FIX, f), "rb").read()
        open(os.path.join(HERE, "corpus", "compound", f), "wb").write(data)
        s = streams(data)
        if "WordDocument" in s:
            table = s.get("1Table", s.get("0Table", b""))
            wd = s["WordDocument"]
            open(os.path.join(HERE, "corpus", "word", f), "wb").write(struct.pack("<I", len(wd)) + wd + table)
        if "Workbook" in s:
            open(os.path.join(HERE, "corpus", "xls", f), "wb").write(s["Workbook"])


if __name__ == "__main__":
    sys.exit(main())
