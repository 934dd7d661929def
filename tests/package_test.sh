#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root, runs the installed quav-scan on a
# sample and checks the desktop entry, icon and man page it carries.
# Usage: tests/package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# CPackDeb needs dpkg-shlibdeps and file; what it says when one is missing is kept for the failure.
(cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out") \
  >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; echo "cpack failed"; exit 1; }
deb=$(ls "$scratch"/out/*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -q 'libqt6widgets6' <<<"$depends" || { echo "no Qt runtime among the dependencies"; exit 1; }

dpkg -x "$deb" "$scratch/root"
root=$scratch/root/usr
for f in bin/quav bin/quav-scan share/man/man1/quav-scan.1.gz \
         share/icons/hicolor/scalable/apps/it.dravel.quav.svg \
         share/applications/it.dravel.quav.desktop; do
  [ -e "$root/$f" ] || { echo "missing from the package: /usr/$f"; exit 1; }
done
desktop-file-validate "$root/share/applications/it.dravel.quav.desktop"
zcat "$root/share/man/man1/quav-scan.1.gz" | grep -q 'terminators LIST'

printf 'Scrivi a mario@example.org\r\noppure a info@example.com.\n' >"$scratch/sample.txt"
got=$("$root/bin/quav-scan" -q "$scratch/sample.txt")
expected=$'info@example.com\nmario@example.org'
[ "$got" = "$expected" ] || { echo "installed quav-scan printed: $got"; exit 1; }
echo "package ok"
