#!/usr/bin/env python3
"""Writes the benchmark inputs: a .docx whose document part is about 10 MB and
a .xlsx with 100,000 rows. Usage: make_inputs.py OUTDIR"""
import os
import sys
import zipfile

REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
CT = ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      '<Default Extension="xml" ContentType="application/xml"/>{}</Types>')


def rels(items):
    body = ''.join(f'<Relationship Id="{i}" Type="{REL}/{t}" Target="{x}"/>' for i, t, x in items)
    return DECL + f'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{body}</Relationships>'


def docx(path):
    words = 'the quick brown fox jumps over the lazy dog while seven wizards quietly judge boxing'.split()
    paras = []
    size = 0
    i = 0
    while size < 10_000_000:
        text = ' '.join(words[(i + k) % len(words)] for k in range(12))
        p = (f'<w:p><w:pPr><w:pStyle w:val="Normal"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>{i}.</w:t></w:r>'
             f'<w:r><w:t xml:space="preserve"> {text} &amp; more</w:t></w:r></w:p>')
        paras.append(p)
        size += len(p)
        i += 1
    doc = (DECL + '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>' +
           ''.join(paras) + '<w:sectPr/></w:body></w:document>')
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('[Content_Types].xml', CT.format(
            '<Override PartName="/word/document.xml" ContentType="application/'
            'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>'))
        z.writestr('_rels/.rels', rels([('rId1', 'officeDocument', 'word/document.xml')]))
        z.writestr('word/document.xml', doc)


def xlsx(path, rows=100_000):
    X = f'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="{REL}"'
    names = ['alpha', 'beta', 'gamma', 'delta', 'epsilon']
    out = [DECL, f'<worksheet {X}><sheetData>']
    for r in range(1, rows + 1):
        out.append(f'<row r="{r}"><c r="A{r}"><v>{r}</v></c><c r="B{r}" t="s"><v>{r % 5}</v></c>'
                   f'<c r="C{r}"><v>{r * 1.25}</v></c><c r="D{r}" s="1"><v>{40000 + r % 3000}</v></c>'
                   f'<c r="E{r}" t="inlineStr"><is><t>row {r}</t></is></c></row>')
    out.append('</sheetData></worksheet>')
    shared = DECL + f'<sst {X}>' + ''.join(f'<si><t>{n}</t></si>' for n in names) + '</sst>'
    styles = DECL + f'<styleSheet {X}><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>'
    workbook = DECL + f'<workbook {X}><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>'
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('[Content_Types].xml', CT.format(
            '<Override PartName="/xl/workbook.xml" ContentType="application/'
            'vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
            '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/'
            'vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
            '<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
            'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
            '<Override PartName="/xl/styles.xml" ContentType="application/'
            'vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'))
        z.writestr('_rels/.rels', rels([('rId1', 'officeDocument', 'xl/workbook.xml')]))
        z.writestr('xl/workbook.xml', workbook)
        z.writestr('xl/_rels/workbook.xml.rels', rels([('rId1', 'worksheet', 'worksheets/sheet1.xml'),
                                                       ('rId2', 'sharedStrings', 'sharedStrings.xml'),
                                                       ('rId3', 'styles', 'styles.xml')]))
        z.writestr('xl/sharedStrings.xml', shared)
        z.writestr('xl/styles.xml', styles)
        z.writestr('xl/worksheets/sheet1.xml', ''.join(out))


if __name__ == '__main__':
    outdir = sys.argv[1] if len(sys.argv) > 1 else '.'
    os.makedirs(outdir, exist_ok=True)
    docx(os.path.join(outdir, 'bench.docx'))
    xlsx(os.path.join(outdir, 'bench.xlsx'))
