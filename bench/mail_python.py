#!/usr/bin/env python3
"""What a user writes to get the addresses out of a mailbox without quav, for bench/mail_bench.sh
to measure quav-scan --addresses against: Python's mailbox and email packages read each message,
and the usual regular expression runs over its headers and over each decoded text part (HTML as
it stands). Prints how many addresses it found.

Usage: bench/mail_python.py MBOX"""
import email.policy
import mailbox
import re
import sys

ADDRESS = re.compile(r"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}")


def main():
    found = 0
    box = mailbox.mbox(sys.argv[1], factory=None, create=False)
    for key in box.iterkeys():
        message = email.message_from_bytes(box.get_bytes(key), policy=email.policy.compat32)
        for name, value in message.items():
            if name.lower() not in ("message-id", "references", "in-reply-to"):
                found += len(ADDRESS.findall(str(value)))
        for part in message.walk():
            if part.get_content_maintype() != "text":
                continue
            payload = part.get_payload(decode=True) or b""
            charset = part.get_content_charset() or "utf-8"
            try:
                text = payload.decode(charset, "replace")
            except LookupError:
                text = payload.decode("utf-8", "replace")
            found += len(ADDRESS.findall(text))
    print(found)


if __name__ == "__main__":
    main()
