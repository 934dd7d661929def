#!/usr/bin/env python3
"""Writes a deterministic mailbox (mbox) of about SIZE bytes for bench/mail_bench.sh: messages
made with Python's email package, each made afresh (no two alike, so that no cache of a reader
sees the same message twice), each a multipart/alternative of a base64 text/plain part and a
quoted-printable text/html part (some with a base64 text attachment or a forwarded message),
with addresses in the headers (some RFC 2047 names), in the bodies (some across a soft line
break) and in mailto: links, and Message-IDs and References that are no addresses.
With --huge, one message holds a single base64 text part of SIZE bytes instead.

Usage: bench/make_mbox.py SIZE OUT [--huge]"""
import base64
import email.charset
import email.generator
import email.policy
import io
import random
import sys
from email.header import Header
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

POLICY = email.policy.compat32.clone(linesep="\n")
QP = email.charset.Charset("utf-8")
QP.body_encoding = email.charset.QP
WORDS = ("mail list report meeting draft review budget server backup release notes invoice "
         "schedule travel project update question answer").split()
NAMES = ["Anna Rossi", "Jürgen Müller", "Zoë Martin", "Li Wei", "Olga Ivanova", "Sam Smith",
         "José García", "Eva Novák", "Ahmed Ali", "Mia Jensen"]
DOMAINS = ["example.com", "example.org", "mail.example.net", "example.co.uk", "example.de",
           "example.it", "uni.example.edu", "example.fr", "example.com.au", "example.jp"]


def address(rng):
    local = rng.choice(["info", "anna.rossi", "j.mueller", "support-team", "sales", "li.wei",
                        "noreply", "ops+alerts", "eva_novak", "m.jensen"])
    return f"{local}{rng.randrange(200)}@{rng.choice(DOMAINS)}"


def prose(rng, words):
    return " ".join(rng.choice(WORDS) for _ in range(words))


def message(rng, n):
    m = MIMEMultipart("alternative")
    m["From"] = f"{Header(rng.choice(NAMES), 'utf-8').encode()} <{address(rng)}>"
    m["To"] = ", ".join(f'"{rng.choice(NAMES)}" <{address(rng)}>' for _ in range(rng.randrange(1, 4)))
    if rng.random() < 0.5:
        m["Cc"] = address(rng)
    m["Subject"] = Header(f"{prose(rng, 4)} {n}", "utf-8").encode()
    m["Date"] = "Mon, 01 Jan 2024 10:00:00 +0100"
    m["Message-ID"] = f"<{n}.{rng.randrange(10**9)}@mail.example.com>"
    m["References"] = f"<{n - 1}.1@mail.example.com>"
    lines = []
    for _ in range(rng.randrange(10, 120)):
        line = prose(rng, rng.randrange(4, 14))
        if rng.random() < 0.15:
            line += f" write to {address(rng)}"
        lines.append(line)
    body = "\n".join(lines) + "\n"
    m.attach(MIMEText(body, "plain", "utf-8"))  # base64, as Python writes UTF-8
    html = "".join(f"<p>{line}</p>\n" for line in lines[: len(lines) // 2])
    html += f'<p><a href="mailto:{address(rng)}">mail us</a> or {address(rng).replace("@", "&#64;")}</p>\n'
    # A long line, so that quoted-printable breaks it softly, often inside an address.
    html += "<p>" + prose(rng, 8) + " " + address(rng) + " " + prose(rng, 3) + "</p>\n"
    m.attach(MIMEText(html, "html", QP))
    if rng.random() < 0.1:
        outer = MIMEMultipart("mixed")
        for key in ("From", "To", "Subject", "Date", "Message-ID"):
            outer[key] = m[key]
        del m["From"], m["To"], m["Subject"], m["Date"], m["Message-ID"]
        outer.attach(m)
        if rng.random() < 0.5:
            attached = MIMEText("\n".join(address(rng) for _ in range(20)) + "\n", "plain", "utf-16")
            attached.add_header("Content-Disposition", "attachment", filename="list.txt")
            outer.attach(attached)
        else:
            inner = MIMEText(prose(rng, 30) + f" {address(rng)}\n", "plain", "utf-8")
            inner["From"] = address(rng)
            inner["Message-ID"] = f"<fwd.{n}@mail.example.com>"
            outer.attach(MIMEMessage(inner))
        m = outer
    m.set_unixfrom(f"From {address(rng)} Mon Jan  1 10:00:00 2024")
    out = io.BytesIO()
    email.generator.BytesGenerator(out, mangle_from_=True, policy=POLICY).flatten(m, unixfrom=True)
    return out.getvalue() + b"\n"


def huge(size, out):
    rng = random.Random(7)
    out.write(b"From big@example.com Mon Jan  1 10:00:00 2024\n"
              b"From: Big <big@example.com>\nTo: to@example.org\nSubject: one huge message\n"
              b"Message-ID: <huge.1@mail.example.com>\nMIME-Version: 1.0\n"
              b"Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n")
    block = "".join(prose(rng, 10) + f" {address(rng)}\n" for _ in range(3000)).encode()
    block = block[: len(block) // 57 * 57]
    encoded = base64.encodebytes(block)
    written = 0
    while written < size:
        out.write(encoded)
        written += len(encoded)
    out.write(b"\n")


def main():
    size, name = int(sys.argv[1]), sys.argv[2]
    with open(name, "wb") as out:
        if "--huge" in sys.argv[3:]:
            huge(size, out)
            return
        rng = random.Random(1)
        written, n = 0, 1
        while written < size:
            data = message(rng, n)
            out.write(data)
            written += len(data)
            n += 1


if __name__ == "__main__":
    main()
