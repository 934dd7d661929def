#!/usr/bin/env bash
# Builds the Debian package, holds it to Debian's rules with lintian, unpacks it into a scratch
# root, runs the installed quav-scan on a sample and checks the desktop entry, icon, man pages,
# changelog and completions it carries.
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

# Debian's checks of a package: any error or warning fails.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" || { echo "lintian found faults in the package"; exit 1; }
else
  echo "lintian SKIPPED: it is not installed (scripts/setup installs it)"
fi

dpkg -x "$deb" "$scratch/root"
root=$scratch/root/usr
for f in bin/quav bin/quav-scan share/man/man1/quav-scan.1.gz share/man/man1/quav.1.gz \
         share/icons/hicolor/scalable/apps/it.dravel.quav.svg \
         share/applications/it.dravel.quav.desktop share/doc/quav/copyright \
         share/doc/quav/changelog.gz; do
  [ -e "$root/$f" ] || { echo "missing from the package: /usr/$f"; exit 1; }
done
desktop-file-validate "$root/share/applications/it.dravel.quav.desktop"
zcat "$root/share/man/man1/quav-scan.1.gz" | grep -q 'terminators LIST'
zcat "$root/share/man/man1/quav-scan.1.gz" | grep -q '^\.SH "SEE ALSO"'
# The changelog's latest entry is the version packaged: a new version needs its entry.
zcat "$root/share/doc/quav/changelog.gz" >"$scratch/changelog"
logged=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)
packaged=$(dpkg-deb -f "$deb" Version)
[ "$logged" = "$packaged" ] ||
  { echo "the changelog's latest entry is $logged, the package $packaged (data/changelog)"; exit 1; }

# The completions: where each shell looks, readable by it, and offering every option of --help.
bash_completion=$root/share/bash-completion/completions/quav-scan
zsh_completion=$root/share/zsh/vendor-completions/_quav-scan
fish_completion=$root/share/fish/vendor_completions.d/quav-scan.fish
for f in "$bash_completion" "$zsh_completion" "$fish_completion"; do
  [ -e "$f" ] || { echo "missing from the package: ${f#"$scratch"/root}"; exit 1; }
done
bash -n "$bash_completion"
if command -v zsh >/dev/null; then zsh -n "$zsh_completion"; fi
if command -v fish >/dev/null; then fish --no-execute "$fish_completion"; fi
for option in $("$root/bin/quav-scan" --help | grep -oE '^  -[^ ]+' | tr ',' ' '); do
  grep -qe "$option\b" "$bash_completion" || { echo "bash completion lacks $option"; exit 1; }
  case $option in
    --*) fish_form="-l ${option#--}" zsh_form=$option ;;
    *) fish_form="-s ${option#-}" zsh_form=$option ;;
  esac
  grep -qe "$zsh_form\b" "$zsh_completion" || { echo "zsh completion lacks $option"; exit 1; }
  grep -qe "$fish_form\b" "$fish_completion" || { echo "fish completion lacks $option"; exit 1; }
done

printf 'Scrivi a mario@example.org\r\noppure a info@example.com.\n' >"$scratch/sample.txt"
got=$("$root/bin/quav-scan" -q "$scratch/sample.txt")
expected=$'info@example.com\nmario@example.org'
[ "$got" = "$expected" ] || { echo "installed quav-scan printed: $got"; exit 1; }
echo "package ok"
