#!/usr/bin/env python3
"""Measures the address rules on real text no one here wrote, against addresses parsed out of it
independently of quav:

  changelogs  every Debian changelog on this machine: the maintainer of each trailer line
              (" -- Name <addr>  date") and every "<addr>" in the file
  dpkg        the Maintainer and Uploaders fields of /var/lib/dpkg/status, by
              email.utils.getaddresses
  python      the address headers of Python's e-mail test messages (libpython3.11-testsuite),
              nested messages included, by email.utils.getaddresses; their Message-IDs too.
              They are scanned twice: as mail (quav-scan --addresses reads mail as mail) and
              with --no-mail, as the bytes they hold

For each set it prints how many distinct addresses of the ground truth quav found, and how many of
quav's distinct items are not a whole valid address as it stands in the text: not one bare address
that Python's parser takes whole, a top-level domain not on the public suffix list, or no place in the
text where it stands with no letter, digit or address punctuation glued to either end. The items
that fail are listed, as are the ground-truth addresses missed and, for the messages, the
Message-IDs reported.

Usage: bench/address_truth.py [--scan 'COMMAND'] [--show N]   (scripts/setup bench installs what
it reads)
COMMAND is run with the files appended and prints the distinct items one per line (default
"build/cli/quav-scan -q -u --addresses").
Targets: >= 99.5 % found, <= 0.1 % not an address.
"""
import argparse
import email
import email.policy
import email.utils
import email.header
import glob
import gzip
import html
import os
import re
import shlex
import subprocess
import sys
import tempfile
from email.headerregistry import Address

ADDRESS_HEADERS = ["from", "to", "cc", "bcc", "reply-to", "sender", "resent-from", "resent-to",
                   "resent-cc", "resent-bcc", "resent-sender", "resent-reply-to", "return-path",
                   "delivered-to", "errors-to", "disposition-notification-to", "mail-followup-to",
                   "mail-reply-to", "x-original-to", "envelope-to"]
ID_HEADERS = ["message-id", "references", "in-reply-to", "content-id", "resent-message-id"]


def top_level_domains():
    tlds = set()
    with open("/usr/share/publicsuffix/public_suffix_list.dat", encoding="utf-8") as f:
        for line in f:
            if "===END ICANN DOMAINS===" in line:
                break
            line = line.strip()
            if line and not line.startswith("//") and "." not in line.lstrip("*.!"):
                tlds.add(line.lstrip("*.!").encode("idna").decode("ascii") if not line.isascii()
                         else line)
    return tlds


TLDS = top_level_domains()


def normal(addr):
    """local@domain with the domain in lower case, or None if not an address with a dot."""
    addr = addr.strip()
    if addr.count("@") < 1:
        return None
    local, _, domain = addr.rpartition("@")
    if not local or "." not in domain:
        return None
    return local + "@" + domain.lower()


def tld_ok(addr):
    domain = addr.rpartition("@")[2].rstrip(".")
    top = domain.rsplit(".", 1)[-1]
    try:
        top = top.encode("idna").decode("ascii")
    except UnicodeError:
        return False
    return top.lower() in TLDS


def changelog_truth(files, out_dir):
    truth, paths = set(), []
    trailer = re.compile(r"^ -- .*?<([^<>\s]+@[^<>\s]+)>  ", re.M)
    angle = re.compile(r"<([^<>\s]+@[^<>\s]+)>")
    for i, name in enumerate(files):
        with gzip.open(name, "rb") as f:
            raw = f.read()
        text = raw.decode("utf-8", "replace")
        for rx in (trailer, angle):
            for m in rx.finditer(text):
                a = normal(m.group(1))
                if a:
                    truth.add(a)
        path = os.path.join(out_dir, f"changelog-{i}.txt")
        with open(path, "wb") as f:
            f.write(raw)
        paths.append(path)
    return truth, paths


def dpkg_truth():
    truth = set()
    with open("/var/lib/dpkg/status", encoding="utf-8", errors="surrogateescape") as f:
        fields = re.findall(r"^(?:Maintainer|Uploaders): (.*(?:\n .*)*)", f.read(), re.M)
    for value in fields:
        for _, addr in email.utils.getaddresses([value.replace("\n", " ")]):
            a = normal(addr)
            if a:
                truth.add(a)
    return truth, ["/var/lib/dpkg/status"]


def messages(msg):
    yield msg
    for part in msg.walk():
        if part is not msg and part.get_content_type() == "message/rfc822":
            for sub in part.get_payload():
                yield from messages(sub)


def decoded_texts(msg):
    """The decoded headers and text parts of a message, for telling whether an item stands whole
    in what a reader of the mail sees."""
    texts = []
    for part in msg.walk():
        for key, value in part.items():
            try:
                texts.append(str(email.header.make_header(email.header.decode_header(value))))
            except Exception:
                texts.append(str(value))
        if part.get_content_maintype() == "text":
            payload = part.get_payload(decode=True) or b""
            charset = part.get_content_charset() or "utf-8"
            try:
                texts.append(payload.decode(charset, "replace"))
            except LookupError:
                texts.append(payload.decode("utf-8", "replace"))
            texts.append(html.unescape(texts[-1]))
    return [t.encode("utf-8", "surrogateescape") for t in texts]


def python_truth():
    truth, ids, paths, decoded = set(), set(), [], []
    for path in sorted(glob.glob("/usr/lib/python3*/test/test_email/data/msg_*.txt")):
        with open(path, "rb") as f:
            msg = email.message_from_binary_file(f, policy=email.policy.compat32)
        decoded += decoded_texts(msg)
        for m in messages(msg):
            for h in ADDRESS_HEADERS:
                values = [str(v) for v in m.get_all(h, [])]
                for _, addr in email.utils.getaddresses(values):
                    a = normal(addr)
                    if a:
                        truth.add(a)
            for h in ID_HEADERS:
                for v in m.get_all(h, []):
                    for mid in re.findall(r"<([^<>\s]+@[^<>\s]+)>", str(v)):
                        ids.add(normal(mid) or mid)
        paths.append(path)
    return truth, ids, paths, decoded


def run_scan(command, paths):
    out = subprocess.run(shlex.split(command) + paths, stdout=subprocess.PIPE, check=False)
    if out.returncode not in (0, 1):
        sys.exit(f"address_truth: {command} failed with status {out.returncode}")
    return set(out.stdout.decode("utf-8", "surrogateescape").splitlines())


# What cannot stand right before an address or right after it without being part of it: the
# characters of the usual address pattern [A-Za-z0-9._%+-], and any non-ASCII byte (a letter of
# some script, or an undecodable byte glued to it).
LOCAL_GLUE = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._%+-" +
                       bytes(range(0x80, 0x100)))
DOMAIN_RUN = re.compile(rb"@([A-Za-z0-9\x80-\xff-]+(?:\.[A-Za-z0-9\x80-\xff-]+)*)")


def lower_domain(raw):
    try:
        return raw.decode("utf-8").lower().encode("utf-8")
    except UnicodeDecodeError:
        return raw.lower()


class Texts:
    """Where each domain stands after an "@" in the texts, glued to nothing after it."""

    def __init__(self, texts):
        self.text = b"\n".join(texts)
        self.places = {}
        for m in DOMAIN_RUN.finditer(self.text):
            if m.end() < len(self.text) and self.text[m.end()] == ord("@"):
                continue
            self.places.setdefault(lower_domain(m.group(1)), []).append(m.start())

    def whole(self, item):
        local, _, domain = item.encode("utf-8", "surrogateescape").rpartition(b"@")
        t = self.text
        for at in self.places.get(domain, ()):
            begin = at - len(local)
            if begin >= 0 and t[begin:at] == local and (begin == 0 or t[begin - 1] not in LOCAL_GLUE):
                return True
        return False


# Stricter than RFC 5322: letters of any script, digits and . _ % + ' -; the rest of its atext is
# legal but so rare in real addresses that an item holding it more likely glued on something else.
USUAL_LOCAL = re.compile(r"[\w.%+'\-]+")


def is_bare_address(addr):
    """Whether Python's header parser takes `addr` whole as one bare address."""
    try:
        return Address(addr_spec=addr).addr_spec == addr
    except Exception:
        return False


def not_an_address(item, texts):
    if not is_bare_address(item):
        return "not one bare address"
    if not USUAL_LOCAL.fullmatch(item.rpartition("@")[0]):
        return "a character seldom in a real local part"
    if not tld_ok(item):
        return "unknown top-level domain"
    if not texts.whole(item):
        return "does not stand whole in the text"
    return None


def report(name, truth, items, paths, show, ids=None, decoded=()):
    contents = list(decoded)
    for p in paths:
        with open(p, "rb") as f:
            contents.append(f.read())
    texts = Texts(contents)
    checkable = {a for a in truth if tld_ok(a) and is_bare_address(a)}
    found = {a for a in checkable if a in items}
    bad = {}
    for item in items:
        why = not_an_address(item, texts)
        if why:
            bad[item] = why
    print(f"{name}: {len(checkable)} distinct addresses in the ground truth "
          f"({len(truth) - len(checkable)} more left out: no bare address or no known top-level "
          f"domain), "
          f"{len(found)} found: {100.0 * len(found) / max(1, len(checkable)):.2f} % (>= 99.5)")
    print(f"{name}: {len(items)} distinct items, {len(bad)} not a whole valid address: "
          f"{100.0 * len(bad) / max(1, len(items)):.3f} % (<= 0.1)")
    for a in sorted(checkable - found)[:show]:
        print(f"  missed: {a!r}")
    for item, why in sorted(bad.items())[:show]:
        print(f"  not an address ({why}): {item!r}")
    if ids is not None:
        reported = sorted(i for i in ids if i in items and i not in truth)
        print(f"{name}: {len(reported)} of {len(ids)} Message-IDs reported")
        for i in reported[:show]:
            print(f"  Message-ID: {i!r}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--scan", default="build/cli/quav-scan -q -u --addresses")
    ap.add_argument("--show", type=int, default=15)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        truth, paths = changelog_truth(sorted(glob.glob("/usr/share/doc/*/changelog*.gz")), tmp)
        report("changelogs", truth, run_scan(args.scan, paths), paths, args.show)
        truth, paths = dpkg_truth()
        report("dpkg", truth, run_scan(args.scan, paths), paths, args.show)
        truth, ids, paths, decoded = python_truth()
        report("python, as mail", truth, run_scan(args.scan, paths), paths, args.show, ids,
               decoded)
        report("python, --no-mail", truth, run_scan(args.scan + " --no-mail", paths), paths,
               args.show, ids)


if __name__ == "__main__":
    main()
