#!/usr/bin/env python3
"""Writes the benchmark inputs into the folder given: doc.rtf (about 20 MB of
RTF with fonts, code-page escapes, Unicode escapes, tables, fields and
footnotes), cp1251.txt and sjis.txt (about 50 MB of text each)."""
import os
import random
import sys

RU = ("Съешь же ещё этих мягких французских булок да выпей чаю. Москва является столицей России, "
      "крупнейшим по численности населения городом страны.\n")
JA = ("日本は東アジアに位置する島国である。首都は東京で、人口は約一億二千万人である。日本語は日本の公用語であり、"
      "ひらがな、カタカナ、漢字を組み合わせて書かれる。 ASCII words in between, 123.\n")
WORDS = ("the quick brown fox jumps over lazy dog report quarterly revenue growth market "
         "analysis customer product team meeting schedule budget").split()


def rtf_paragraph(rng):
    parts = []
    for _ in range(rng.randint(20, 60)):
        w = rng.choice(WORDS)
        r = rng.random()
        if r < 0.05:
            parts.append("{\\b " + w + "}")
        elif r < 0.08:
            parts.append("caf\\'e9")
        elif r < 0.10:
            parts.append("\\u8364?")
        elif r < 0.11:
            parts.append("{\\field{\\*\\fldinst HYPERLINK \"http://x\"}{\\fldrslt " + w + "}}")
        elif r < 0.12:
            parts.append("{\\f2\\'e0\\'e1\\'e2}")
        else:
            parts.append(w)
    return "\\pard\\plain\\f0\\fs24 " + " ".join(parts) + "\\par\n"


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(7)
    with open(os.path.join(out, "doc.rtf"), "w", encoding="ascii") as f:
        f.write("{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\froman\\fcharset0 Times New Roman;}"
                "{\\f1\\fnil Symbol;}{\\f2\\fcharset204 Arial;}}\n{\\colortbl;\\red0\\green0\\blue0;}\n"
                "{\\stylesheet{\\s0 Normal;}}\n")
        size = 0
        n = 0
        while size < 20 * 1024 * 1024:
            if n % 50 == 49:
                chunk = "\\trowd\\cellx2000\\cellx4000 " + "\\intbl one\\cell two\\cell\\row\n"
            elif n % 97 == 96:
                chunk = "{\\footnote\\pard note " + rng.choice(WORDS) + "\\par}\n"
            else:
                chunk = rtf_paragraph(rng)
            f.write(chunk)
            size += len(chunk)
            n += 1
        f.write("}\n")
    for name, text, codec in (("cp1251.txt", RU, "cp1251"), ("sjis.txt", JA, "shift_jis")):
        data = text.encode(codec)
        with open(os.path.join(out, name), "wb") as f:
            f.write(data * (50 * 1024 * 1024 // len(data)))


if __name__ == "__main__":
    main()
