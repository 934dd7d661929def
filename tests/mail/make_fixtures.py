#!/usr/bin/env python3
"""Writes the mail that tests/mail_test.cpp reads, with Python's email package, into this folder.
Run it again after changing it; the files it writes are kept in the repository, so that the tests
need no Python.

Every message has a Message-ID, and parts have Content-IDs, In-Reply-To and References: none of
them may be reported."""
import email.charset
import email.generator
import email.policy
import io
import os
import tarfile
from email.header import Header
from email.message import EmailMessage, Message
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

HERE = os.path.dirname(os.path.abspath(__file__))
DATE = "Mon, 01 Jan 2024 10:00:00 +0100"


def ids(m, n):
    m["Date"] = DATE
    m["Message-ID"] = f"<msg{n}.1234@mail.example.com>"
    m["In-Reply-To"] = f"<parent{n}@mail.example.com>"
    m["References"] = f"<root{n}@mail.example.com>\n <parent{n}@mail.example.com>"
    return m


def text(body, subtype="plain", charset="utf-8", cte=None):
    """A text part: base64 for UTF-8 (as Python writes it), or `body` as it stands, already
    encoded as `cte` says."""
    if cte is None:
        return MIMEText(body, subtype, charset)
    part = MIMEText("", subtype, charset)
    del part["Content-Transfer-Encoding"]
    part["Content-Transfer-Encoding"] = cte
    part.set_payload(body)
    return part


def write(name, msg):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(msg.as_bytes(policy=email.policy.compat32.clone(linesep="\n")))


def base64_parts():
    m = ids(MIMEMultipart("alternative"), 1)
    m["From"] = "Sender <sender@example.org>"
    m["To"] = "Reader <reader@example.net>"
    m["Subject"] = "Only in base64"
    m.attach(text("Write to plain.base64@example.com please.\n"))
    m.attach(text("<p>Or to <b>html.base64@example.com</b></p>\n", "html"))
    return m


def quoted_printable():
    m = ids(MIMEMultipart("mixed"), 2)
    m["From"] = "qp@example.org"
    m["To"] = "undisclosed-recipients:;"
    m["Subject"] = "Soft line breaks"
    # Encoded by hand, so that the soft line breaks fall inside the addresses.
    body = ("Kontakt: support-team.deutschlan=\nd@example.com und verteiler.entwicklung@ex=\n"
            "ample.net, Gr=C3=BC=C3=9Fe an m=C3=BCller@example.de=\n.\n")
    m.attach(text(body, cte="quoted-printable"))
    latin = ("Latin-1: j=F6rg@example.de and the end of a line: tail@example.com=\n"
             "\n")
    m.attach(text(latin, charset="iso-8859-1", cte="quoted-printable"))
    return m


def encoded_headers():
    m = ids(EmailMessage(policy=email.policy.compat32), 3)
    m["From"] = Header("Jürgen Müller", "utf-8").encode() + " <juergen@example.de>"
    m["To"] = (Header("Doe, Jane", "utf-8").encode() + " <jane.doe@example.co.uk>, "
               '"bob@example.com" <bob@example.com>')
    # A mailer that wrote a name and its address as one encoded word.
    m["Cc"] = Header("Anna Nass <anna@example.it>", "utf-8").encode()
    m["Reply-To"] = "list@example.org; other@example.org"
    m["Subject"] = Header("Fragen an subject@example.de", "utf-8").encode()
    m["Received"] = ("from mx.example.net by mail.example.com with ESMTP id <0GK500B01@mail."
                     "example.com> for <rcpt@example.com>; " + DATE)
    m.set_payload("Nothing here.\n")
    return m


def html_part():
    m = ids(MIMEMultipart("alternative"), 4)
    m["From"] = "html@example.org"
    m["Subject"] = "Markup"
    html = ('<html><body><p>Mail <a href="mailto:link@example.com">link@example.com</a>,\n'
            'or x&#64;example.org, or &lt;lt@example.org&gt;,<br>or '
            '<a href="mailto:&#97;nna@example.it?subject=hi">her</a>.</p>'
            '<table><tr><td>left@example.com</td><td>right@example.com</td></tr></table>'
            '<img src="cid:img1.xyz@example.org"><a href="MID:msg4.1234@mail.example.com">'
            'the message</a><!-- hidden@example.com --></body></html>\n')
    m.attach(text(html, "html", cte="7bit"))
    return m


def nested():
    inner = ids(EmailMessage(policy=email.policy.compat32), 6)
    inner["From"] = "Deep <deep@example.net>"
    inner["Subject"] = "Innermost"
    inner.set_payload("deep body: innermost@example.net\n")
    middle = ids(MIMEMultipart("mixed"), 5)
    middle["From"] = "Middle <middle@example.net>"
    middle.attach(text("middle body: middle.body@example.net\n"))
    middle.attach(MIMEMessage(inner))
    outer = ids(MIMEMultipart("mixed"), 7)
    outer["From"] = "outer@example.net"
    alt = MIMEMultipart("alternative")
    related = MIMEMultipart("related")
    related.attach(text("<p>in related: related@example.net</p>", "html"))
    image = MIMEBase("image", "png")
    image.set_payload(b"\x89PNG not@scanned.example.com")
    email.encoders.encode_base64(image)
    image["Content-ID"] = "<image1@mail.example.com>"
    related.attach(image)
    alt.attach(text("in alternative: alternative@example.net\n"))
    alt.attach(related)
    outer.attach(alt)
    outer.attach(MIMEMessage(middle))
    report = text("This report relates to:\n\n  Message-id: <quoted.id@mail.example.com>\n"
                  "> References: <a.ref@mail.example.com>\n>  <b.ref@mail.example.com>\n"
                  "  From: quoted.from@example.net\n")
    outer.attach(report)
    return outer


def utf16_attachment():
    m = ids(MIMEMultipart("mixed"), 8)
    m["From"] = "win@example.org"
    m.attach(text("See the attachment.\n"))
    attached = MIMEText("Adressen:\r\nutf16.one@example.com\r\nmüller.zwei@example.de\r\n",
                        "plain", "utf-16")
    attached.add_header("Content-Disposition", "attachment", filename="adressen.txt")
    m.attach(attached)
    return m


def undeclared_charsets():
    """Text parts that do not say their charset, or say us-ascii and hold 8-bit bytes: a UTF-16
    attachment with its byte order mark, UTF-8, and Latin-1 (windows-1252) text."""
    m = ids(MIMEMultipart("mixed"), 13)
    m["From"] = "undeclared@example.org"

    def part(payload, charset=None, filename=None, cte="8bit"):
        p = MIMEBase("text", "plain")
        if charset:
            p.set_param("charset", charset)
        if filename:
            p.add_header("Content-Disposition", "attachment", filename=filename)
        p["Content-Transfer-Encoding"] = cte
        p.set_payload(payload)
        if cte == "base64":
            del p["Content-Transfer-Encoding"]
            email.encoders.encode_base64(p)
        return p

    utf16 = "\ufeffAdressen:\r\nbom.little@example.com\r\nmüller.bom@example.de\r\n"
    m.attach(part(utf16.encode("utf-16-le"), filename="le.txt", cte="base64"))
    m.attach(part("\ufeffbom.big@example.com\r\n".encode("utf-16-be"), filename="be.txt",
                  cte="base64"))
    m.attach(part("Grüße von jürgen@example.de\n".encode("utf-8")))
    m.attach(part("Grüße von \xe9lise@example.fr, \u201cquoted@example.com\u201d\n"
                  .encode("windows-1252"), charset="us-ascii"))
    return m


def part_headers():
    """Addresses in the headers of parts: a description, the server of an external body (whose
    phantom headers hold a Content-ID), encoded file names, a forwarded message's own headers;
    the headers of a message's own body part are the message's, read once."""
    m = ids(MIMEMultipart("mixed"), 14)
    m["From"] = "parts@example.org"
    m["Content-Description"] = "sent by desc@example.org"
    notes = text("Blah blah\n", charset="us-ascii")
    notes["Content-Description"] = "Notes for carol@example.net"
    m.attach(notes)
    external = Message()
    external["Content-Type"] = ('message/external-body;\n\taccess-type="mail-server";\n'
                                '\tserver="mailserv@example.org"')
    external.set_payload("Content-Type: text/plain\nContent-ID: <phantom.1234@example.org>\n\n"
                         "GET /drafts/draft-00.txt\n")
    m.attach(external)
    attached = MIMEBase("application", "octet-stream",
                        name=Header("Kontakte von dora@example.com", "utf-8").encode())
    attached.add_header("Content-Disposition", "attachment",
                        filename=("utf-8", "", "Liste für anna@example.it"))
    attached.set_payload(b"\0\1\2")
    email.encoders.encode_base64(attached)
    m.attach(attached)
    inner = ids(EmailMessage(policy=email.policy.compat32), 15)
    inner["From"] = "inner@example.net"
    inner["Content-Description"] = "inner desc innerdesc@example.net"
    inner.set_payload("Nothing here.\n")
    forwarded = MIMEMessage(inner)
    forwarded["Content-Description"] = "forwarded by erik@example.net"
    m.attach(forwarded)
    return m


def utf8_local_parts():
    m = ids(EmailMessage(policy=email.policy.compat32), 9)
    m["From"] = Header("Jörg", "utf-8").encode() + " <jörg@example.de>"
    m["Content-Type"] = 'text/plain; charset="utf-8"'
    m["Content-Transfer-Encoding"] = "8bit"
    m.set_payload("Grüße an müller@example.de und δοκιμή@example.gr.\n".encode("utf-8"))
    return m


def mailbox():
    one = ids(EmailMessage(policy=email.policy.compat32), 10)
    one.set_unixfrom("From first@example.com Mon Jan  1 10:00:00 2024")
    one["From"] = "first@example.com"
    one.set_payload("first body: body.one@example.com\n")
    three = ids(EmailMessage(policy=email.policy.compat32), 12)
    three.set_unixfrom("From third@example.com Mon Jan  1 10:00:00 2024")
    three["From"] = "third@example.com"
    three.set_payload("From the third body: body.three@example.com\n")
    out = io.BytesIO()
    gen = email.generator.BytesGenerator(out, mangle_from_=True,
                                         policy=email.policy.compat32.clone(linesep="\n"))
    gen.flatten(one, unixfrom=True)
    out.write(b"\n")
    # What follows the second "From " line is no message: no header at all.
    out.write(b"From nobody Mon Jan  1 10:00:00 2024\nthis is no header line\n\n"
              b"lost@example.com\n\n")
    gen.flatten(three, unixfrom=True)
    out.write(b"\n")
    return out.getvalue()


def lost_boundary():
    """A delivery report whose multipart lost its boundary parameter (as some mail systems cut
    it): the parts can no longer be told apart, but the body still holds addresses."""
    return (b"From: Mail Delivery Subsystem <mailer-daemon@example.org>\n"
            b"To: <bounced@example.org>\n"
            b"Subject: Returned mail\n"
            b"Message-ID: <lost.boundary.1234@mail.example.com>\n"
            b"MIME-Version: 1.0\n"
            b"Content-Type: multipart/report; report-type=delivery-status;\n"
            b"\tbo\n"
            b"\n"
            b"--CUT.1/example.org\n"
            b"\n"
            b"<rcpt.unknown@example.com>  (unrecoverable error)\n"
            b"\n"
            b"--CUT.1/example.org\n"
            b"Content-Type: text/rfc822-headers\n"
            b"\n"
            b"From: Original Sender <original@example.net>\n"
            b"Message-ID: <original.5678@mail.example.com>\n"
            b"List-Help: <mailto:list-request@example.net?subject=help>\n"
            b"\n"
            b"--CUT.1/example.org--\n")


def main():
    write("base64.eml", base64_parts())
    write("quoted-printable.eml", quoted_printable())
    write("encoded-headers.eml", encoded_headers())
    write("html.eml", html_part())
    write("nested.eml", nested())
    write("utf16-attachment.eml", utf16_attachment())
    write("utf8-local.eml", utf8_local_parts())
    write("undeclared-charset.eml", undeclared_charsets())
    write("part-headers.eml", part_headers())
    with open(os.path.join(HERE, "lost-boundary.eml"), "wb") as f:
        f.write(lost_boundary())
    box = mailbox()
    with open(os.path.join(HERE, "box.mbox"), "wb") as f:
        f.write(box)
    with tarfile.open(os.path.join(HERE, "mail.tar"), "w", format=tarfile.USTAR_FORMAT) as tar:
        for name in ("base64.eml", "html.eml"):
            info = tar.gettarinfo(os.path.join(HERE, name), arcname="inbox/" + name)
            info.mtime, info.uid, info.gid, info.uname, info.gname = 0, 0, 0, "", ""
            with open(os.path.join(HERE, name), "rb") as f:
                tar.addfile(info, f)


if __name__ == "__main__":
    main()
