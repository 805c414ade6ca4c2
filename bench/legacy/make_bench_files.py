#!/usr/bin/env python3
"""Makes the benchmark inputs with LibreOffice (not committed; written to
bench/legacy/data/): big.doc (about 5 MB: 2.3 million characters, stored
as UTF-16, in paragraphs and numbered lists) and rows60k.xls (60,000 rows of
text, numbers and dates)."""
import os
import random
import subprocess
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


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as tmp:
        doc = make_doc(tmp, rng)
        xls = make_xls(tmp, rng)
        subprocess.run(["soffice", "--headless", "--convert-to", "doc:MS Word 97", "--outdir", OUT, doc], check=True)
        subprocess.run(["soffice", "--headless", "--convert-to", "xls:MS Excel 97", "--outdir", OUT, xls], check=True)


if __name__ == "__main__":
    main()
