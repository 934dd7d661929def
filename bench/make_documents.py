#!/usr/bin/env python3
"""Writes a large PDF and a large .xlsx for bench/documents_bench.sh: pages and rows of names,
addresses and numbers, varied enough that deflate does not shrink them to nothing.

Usage: bench/make_documents.py OUTDIR [MIB]   (writes OUTDIR/big.pdf and OUTDIR/big.xlsx, each
about MIB MiB, 100 by default)
"""
import os
import random
import sys
import zipfile

WORDS = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho "
         "sigma tau upsilon phi chi psi omega").split()


def line(rnd):
    name = rnd.choice(WORDS) + "." + rnd.choice(WORDS) + str(rnd.randrange(100000))
    return "%s %s <%s@example%d.org> %d" % (rnd.choice(WORDS).title(), rnd.choice(WORDS).title(),
                                             name, rnd.randrange(1000), rnd.randrange(10 ** 9))


def pdf(path, size, rnd):
    with open(path, "wb") as out:
        offsets = []
        written = [0]

        def put(data):
            out.write(data)
            written[0] += len(data)

        def obj(number, body):
            while len(offsets) < number:
                offsets.append(0)
            offsets[number - 1] = written[0]
            put(b"%d 0 obj\n" % number + body + b"\nendobj\n")

        put(b"%PDF-1.4\n")
        obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
        obj(3, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
        kids = []
        number = 4
        while written[0] < size:
            text = b"BT /F1 9 Tf 36 800 Td 11 TL\n" + b"".join(
                b"(" + line(rnd).encode() + b") '\n" for _ in range(60)) + b"ET"
            obj(number, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << "
                b"/Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (number + 1))
            obj(number + 1, b"<< /Length %d >>\nstream\n" % len(text) + text + b"\nendstream")
            kids.append(number)
            number += 2
        obj(2, b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) +
            b"] /Count %d >>" % len(kids))
        xref = written[0]
        put(b"xref\n0 %d\n0000000000 65535 f \n" % (len(offsets) + 1))
        for o in offsets:
            put(b"%010d 00000 n \n" % o)
        put(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" %
            (len(offsets) + 1, xref))


def xlsx(path, size, rnd):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/'
                   '2006/content-types"><Default Extension="rels" ContentType="application/'
                   'vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" '
                   'ContentType="application/xml"/><Override PartName="/xl/workbook.xml" '
                   'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.'
                   'sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType='
                   '"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
                   '</Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.'
                   'openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
                   'Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml",
                   '<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/'
                   'spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/'
                   'officeDocument/2006/relationships"><sheets><sheet name="a" sheetId="1" '
                   'r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels",
                   '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.'
                   'openxmlformats.org/officeDocument/2006/relationships/worksheet" '
                   'Target="worksheets/sheet1.xml"/></Relationships>')
        with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as sheet:
            sheet.write(b'<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.'
                        b'org/spreadsheetml/2006/main"><sheetData>')
            row = 0
            while True:
                rows = []
                for _ in range(1000):
                    row += 1
                    cells = line(rnd).split(" ")
                    rows.append("<row r=\"%d\">" % row + "".join(
                        '<c r="%s%d" t="inlineStr"><is><t>%s</t></is></c>' %
                        ("ABCD"[i], row, c.replace("<", "&lt;").replace(">", "&gt;"))
                        for i, c in enumerate(cells)) + "</row>")
                sheet.write("".join(rows).encode())
                if os.path.getsize(path) >= size:
                    break
            sheet.write(b"</sheetData></worksheet>")


def main():
    out = sys.argv[1]
    size = int(sys.argv[2] if len(sys.argv) > 2 else 100) << 20
    os.makedirs(out, exist_ok=True)
    pdf(os.path.join(out, "big.pdf"), size, random.Random(1))
    xlsx(os.path.join(out, "big.xlsx"), size, random.Random(2))


if __name__ == "__main__":
    main()
