#!/usr/bin/env python3
"""Measures the readers of man pages and POD against the text a reader sees: each man page under
/usr/share/man as `man` formats it (MANWIDTH=4000, no hyphenation, no justification, col -b), each
.pod and .pm file under /usr/share/perl* as pod2text shows it. The truth of a file is every token
of that text of letters, digits and . _ % + ' - around an "@" (a final dot dropped)
that Python's header parser takes whole as one bare address, whose local part holds only letters,
digits and . _ % + ' -, and whose top-level domain is on the public suffix list (as
bench/address_truth.py judges items). quav-scan reads the files themselves (-z -H --addresses). Man pages compressed with gzip are read
by man and by quav-scan -z alike.

For each set: how many of the truth's addresses (counted per file, with their repeats) quav
found, and how many of quav's items are not an address of the truth of their file (cut, glued,
or not shown by the formatter at all).

Usage: bench/documents_truth.py [--quav build/cli/quav-scan] [--jobs N] [--limit N] [--show N]
Targets: >= 99 % found, <= 0.1 % not a whole address.
"""
import argparse
import collections
import concurrent.futures
import glob
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from address_truth import is_bare_address, tld_ok, Texts, USUAL_LOCAL  # noqa: E402

TOKEN = re.compile(r"[\w.%+'\-]+@[\w.\-]+")


def truth_of(text):
    found = collections.Counter()
    for m in TOKEN.finditer(text):
        token = m.group(0).rstrip(".").lstrip("*`.-_'")
        local, _, domain = token.rpartition("@")
        if not local or "." not in domain or not USUAL_LOCAL.fullmatch(local):
            continue
        if is_bare_address(token) and tld_ok(token):
            found[local + "@" + domain.lower()] += 1
    return found


def man_text(path):
    env = dict(os.environ, MANWIDTH="4000", LANG="C.UTF-8", MAN_KEEP_FORMATTING="")
    try:
        shown = subprocess.run(["man", "--nh", "--nj", "-E", "UTF-8", "-l", path], env=env,
                               capture_output=True, timeout=60).stdout
        plain = subprocess.run(["col", "-b"], input=shown, capture_output=True).stdout
    except subprocess.TimeoutExpired:
        return ""
    return plain.decode("utf-8", "replace")


def pod_text(path):
    try:
        out = subprocess.run(["pod2text", "-w", "4000", path], capture_output=True,
                             timeout=60).stdout
    except subprocess.TimeoutExpired:
        return ""
    return out.decode("utf-8", "replace")


def quav_items(quav, paths):
    items = collections.defaultdict(collections.Counter)
    for at in range(0, len(paths), 2000):
        chunk = paths[at:at + 2000]
        out = subprocess.run([quav, "-q", "-z", "-H", "--addresses", "--"] + chunk,
                             capture_output=True).stdout.decode("utf-8", "replace")
        known = set(chunk)
        for line in out.splitlines():
            # PATH:ITEM, where PATH is one of ours (paths may hold ":").
            for cut in [i for i, c in enumerate(line) if c == ":"]:
                if line[:cut] in known:
                    items[line[:cut]][line[cut + 1:]] += 1
                    break
    return items


def measure(name, paths, shown, quav, jobs, show):
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        truths = dict(zip(paths, pool.map(lambda p: truth_of(shown(p)), paths)))
    items = quav_items(quav, paths)
    total = sum(sum(t.values()) for t in truths.values())
    found = sum(sum((truths[p] & items[p]).values()) for p in paths)
    given = sum(sum(items[p].values()) for p in paths)
    wrong = collections.Counter()
    missed = collections.Counter()
    for p in paths:
        for item, n in (items[p] - truths[p]).items():
            wrong[(p, item)] += n
        for item, n in (truths[p] - items[p]).items():
            missed[(p, item)] += n
    # An item that stands whole in the file's own bytes but not in the formatted text is one the
    # formatter does not show: in Perl code outside the POD, which the reader gives as it is.
    raw = {}
    unshown = collections.Counter()
    for (p, item), n in list(wrong.items()):
        if p not in raw:
            raw[p] = Texts([open(p, "rb").read()])
        if raw[p].whole(item):
            unshown[(p, item)] = n
            del wrong[(p, item)]
    bad = sum(wrong.values())
    print(f"{name}: {len(paths)} files, {total} addresses in the truth, found {found} "
          f"({100 * found / max(total, 1):.2f} %); {given} items, {bad} not an address of the "
          f"truth ({100 * bad / max(given, 1):.3f} %), {sum(unshown.values())} more whole in "
          f"the file where the formatter shows nothing (Perl code)")
    for (p, item), n in wrong.most_common(show):
        print(f"  not in the truth: {item} ({n}) in {p}")
    for (p, item), n in missed.most_common(show):
        print(f"  missed: {item} ({n}) in {p}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quav", default="build/cli/quav-scan")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--limit", type=int, default=0, help="at most N files of each set")
    parser.add_argument("--show", type=int, default=10)
    args = parser.parse_args()
    pages = sorted(p for p in glob.glob("/usr/share/man/**/*", recursive=True)
                   if os.path.isfile(p) and not os.path.islink(p))
    pods = sorted(p for p in glob.glob("/usr/share/perl*/**/*.p[om]d", recursive=True) +
                  glob.glob("/usr/share/perl*/**/*.pm", recursive=True) if os.path.isfile(p))
    if args.limit:
        pages, pods = pages[:args.limit], pods[:args.limit]
    measure("man pages", pages, man_text, args.quav, args.jobs, args.show)
    measure("POD", sorted(set(pods)), pod_text, args.quav, args.jobs, args.show)


if __name__ == "__main__":
    main()
