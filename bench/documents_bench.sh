#!/usr/bin/env bash
# Peak memory and time of the PDF and .xlsx readers on large files, against the tools a user
# would reach for to get the same text: pdftotext (poppler-utils) and a Python loop over
# openpyxl's read-only rows (python3-openpyxl). scripts/setup bench installs both.
# Usage: bench/documents_bench.sh [DIR] [MIB]   (files made by bench/make_documents.py in DIR,
# default /tmp/quav-documents, MIB MiB each, 100 by default; made once)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-/tmp/quav-documents}
mib=${2:-100}
[ -f "$dir/big.pdf" ] && [ -f "$dir/big.xlsx" ] || python3 bench/make_documents.py "$dir" "$mib"
quav=build/cli/quav-scan
# One line: the command's wall time and peak resident size.
measure() {
  local label=$1
  shift
  /usr/bin/time -f "$label: %e s, peak RSS %M KiB" "$@" >/dev/null
}
ls -l "$dir/big.pdf" "$dir/big.xlsx"
measure "quav-scan --addresses -c big.pdf" "$quav" --addresses -c -q "$dir/big.pdf"
measure "pdftotext big.pdf" pdftotext "$dir/big.pdf" /dev/null
measure "quav-scan --addresses -c big.xlsx" "$quav" --addresses -c -q "$dir/big.xlsx"
measure "openpyxl read-only loop over big.xlsx" /usr/bin/python3 -c '
import sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1], read_only=True)
for sheet in book.worksheets:
    for row in sheet.iter_rows(values_only=True):
        for value in row:
            if value is not None:
                sys.stdout.write(str(value) + "\n")
' "$dir/big.xlsx"
