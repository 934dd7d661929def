#!/usr/bin/env python3
"""Writes a small Outlook data file (.pst, the Unicode kind) for the tests of the .pst reader.

The file holds what a store needs to be opened and walked: the header with both CRCs, an
allocation map and the deprecated page map, a leaf page each for the block and node B-trees, and
one data block for each node: the message store, the root folder, the top of the personal
folders, an "Inbox" under it and the messages of messages.json (given on the command line), each
a property context on a heap. The hierarchy, contents and recipient tables are left out: the
reader walks the folders through the node B-tree's parents and reads each message's own
properties.

Usage: make_pst.py --seed READER OUT: writes the seed of tests/fuzz/document_fuzz.cpp for the
  reader numbered READER, a compact file of the last message below (the one with attachments)
  but its image, so that it fits in 4096 bytes.
Usage: make_pst.py FOLDER: writes there
  mail.pst       the messages of MESSAGES below;
  truncated.pst  the same cut short, in the middle of its data blocks;
  btree.pst      the same with a wrong back link (BID) in the node B-tree's page;
  encrypted.pst  the same with a header that names a way of encrypting the data no reader knows;
  message.pst    the same with the block of the second message missing from the block B-tree;
  crash.pst      the same with a property of the second message of a type libpst does not know,
                 on which it reads through a null pointer.
"""

import os
import struct
import sys

# CRC-32 with the reflected polynomial 0xEDB88320, started at 0 and not inverted at the end.
_TABLE = []
for _n in range(256):
    _c = _n
    for _ in range(8):
        _c = (_c >> 1) ^ 0xEDB88320 if _c & 1 else _c >> 1
    _TABLE.append(_c)


def crc(data, value=0):
    for byte in data:
        value = _TABLE[(value ^ byte) & 0xFF] ^ (value >> 8)
    return value


def signature(ib, bid):
    mixed = ib ^ bid
    return ((mixed >> 16) ^ mixed) & 0xFFFF


PAGE = 512
AMAP_AT = 0x4400
PMAP_AT = 0x4600
DATA_AT = 0x4800
AMAP_SPAN = 496 * 8 * 64  # the bytes one allocation map page covers, from its own offset

# Property types.
INT32 = 0x0003
BOOLEAN = 0x000B
STRING = 0x001F
BINARY = 0x0102

NID_MESSAGE_STORE = 0x21
NID_ROOT_FOLDER = 0x122
NID_TOP_FOLDER = (0x401 << 5) | 0x02
NID_INBOX = (0x402 << 5) | 0x02


def nid_message(index):
    return ((0x10000 + index) << 5) | 0x04


def heap(allocations, root_index, client=0xBC):
    """A heap-on-node of property-context kind holding `allocations` (bytes each)."""
    body = bytearray(12)  # HNHDR, filled in below
    offsets = []
    for item in allocations:
        offsets.append(len(body))
        body += item
    offsets.append(len(body))
    if len(body) % 2:
        body += b"\0"
    page_map = len(body)
    body += struct.pack("<HH", len(allocations), 0)
    body += b"".join(struct.pack("<H", at) for at in offsets)
    struct.pack_into("<HBBII", body, 0, page_map, 0xEC, client, root_index << 5, 0)
    return bytes(body)


def table_context(row_ids):
    """A table of one column, PR_LTP_ROW_ID (0x67F2), with a row for each of `row_ids`."""
    rows = b"".join(struct.pack("<IB", row, 0x80) for row in row_ids)  # the value, its CEB bit
    index = b"".join(struct.pack("<II", row, i) for i, row in enumerate(row_ids))
    # HIDs of the allocations below: TCINFO 1, the row index's BTH header 2, its records 3, the
    # rows 4.
    info = struct.pack("<BBHHHHIII", 0x7C, 1, 4, 4, 4, 5, 2 << 5, 4 << 5, 0)
    info += struct.pack("<IHBB", (0x67F2 << 16) | INT32, 0, 4, 0)
    bth = struct.pack("<BBBBI", 0xB5, 4, 4, 0, 3 << 5)
    return heap([info, bth, index, rows], 1, client=0x7C)


def subnodes(entries):
    """An SLBLOCK: (nid, bidData, bidSub) sorted by nid."""
    body = struct.pack("<BBHI", 0x02, 0, len(entries), 0)
    return body + b"".join(struct.pack("<QQQ", *entry) for entry in sorted(entries))


def property_context(props):
    """props: (id, type, value) with value an int (4-byte kinds) or bytes (the others)."""
    allocations = [b"", b""]  # the BTH header and its records, filled in below
    records = []
    for prop_id, prop_type, value in sorted(props):
        if isinstance(value, int):
            records.append(struct.pack("<HHI", prop_id, prop_type, value))
        else:
            allocations.append(value)
            records.append(struct.pack("<HHI", prop_id, prop_type, len(allocations) << 5))
    allocations[1] = b"".join(records)
    allocations[0] = struct.pack("<BBBBI", 0xB5, 2, 6, 0, 2 << 5)
    return heap(allocations, 1)


def text(value):
    return value.encode("utf-16-le")


def entry_id(nid):
    return struct.pack("<I", 0) + bytes(range(16)) + struct.pack("<I", nid)


class Writer:
    def __init__(self, data_at):
        self.data_at = data_at
        self.data = bytearray()
        self.blocks = []  # (bid, ib, cb)
        self.next_bid = 4

    def block(self, payload, internal=False):
        bid = self.next_bid | (2 if internal else 0)
        self.next_bid += 4
        ib = self.data_at + len(self.data)
        size = (len(payload) + 16 + 63) // 64 * 64
        raw = bytearray(payload) + bytes(size - len(payload))
        struct.pack_into("<HHIQ", raw, size - 16, len(payload), signature(ib, bid), crc(payload), bid)
        self.data += raw
        self.blocks.append((bid, ib, len(payload)))
        return bid

    def page(self, entries, entry_size, most, ptype, bid):
        ib = self.data_at + len(self.data)
        raw = bytearray(PAGE)
        for i, entry in enumerate(entries):
            raw[i * entry_size:(i + 1) * entry_size] = entry
        struct.pack_into("<BBBB", raw, 488, len(entries), most, entry_size, 0)
        struct.pack_into("<BBH", raw, 496, ptype, ptype, signature(ib, bid))
        struct.pack_into("<I", raw, 500, crc(raw[:496]))
        struct.pack_into("<Q", raw, 504, bid)
        self.data += raw
        return ib

    def align(self, to):
        while (self.data_at + len(self.data)) % to:
            self.data += b"\0"


NID_ATTACHMENT_TABLE = 0x671


def message_properties(m):
    props = [(0x001A, STRING, text("IPM.Note")), (0x3FDE, INT32, 65001)]
    for key, prop_id in (("subject", 0x0037), ("from", 0x0065), ("to", 0x0E04), ("body", 0x1000)):
        if key in m:
            props.append((prop_id, STRING, text(m[key])))
    return props


def attachments(w, items):
    """The subnodes of a message's attachments: the attachment table and an object for each,
    a text file by value or a message attached whole (a subnode of its attachment object)."""
    entries = []
    rows = []
    for i, item in enumerate(items):
        nid = ((0x401 + i) << 5) | 0x05
        rows.append(nid)
        if "message" in item:
            inner = ((0x601 + i) << 5) | 0x04
            props = [(0x3705, INT32, 5), (0x3701, 0x000D, struct.pack("<II", inner, 0)),
                     (0x370E, STRING, text("message/rfc822"))]
            message = w.block(property_context(message_properties(item["message"])))
            below = w.block(subnodes([(inner, message, 0)]), internal=True)
        else:
            data = item["text"].encode("utf-8")
            props = [(0x3705, INT32, 1), (0x3701, BINARY, data), (0x0E20, INT32, len(data)),
                     (0x3707, STRING, text(item["name"])), (0x370E, STRING, text(item["mime"]))]
            below = 0
        entries.append((nid, w.block(property_context(props)), below))
    entries.append((NID_ATTACHMENT_TABLE, w.block(table_context(rows)), 0))
    return subnodes(entries)


def build(messages, damage=None, compact=False):
    """The file's bytes; `compact`: without the allocation maps, the data right after the header,
    the B-tree pages off their 512-byte boundaries and nothing after them, which libpst reads all
    the same: small enough for a fuzzer's input."""
    data_at = 0x240 if compact else DATA_AT
    w = Writer(data_at)
    nodes = []  # (nid, bid, parent)

    store = property_context([
        (0x3001, STRING, text("Personal Folders")),
        (0x35DF, INT32, 0x89),
        (0x35E0, BINARY, entry_id(NID_TOP_FOLDER)),
        (0x0FF9, BINARY, bytes(range(16))),
    ])
    nodes.append((NID_MESSAGE_STORE, w.block(store), 0, 0))

    def folder(nid, parent, name, count, subfolders):
        pc = property_context([
            (0x3001, STRING, text(name)),
            (0x3602, INT32, count),
            (0x3603, INT32, 0),
            (0x360A, BOOLEAN, 1 if subfolders else 0),
            (0x3613, STRING, text("IPF.Note")),
        ])
        nodes.append((nid, w.block(pc), parent, 0))

    folder(NID_ROOT_FOLDER, NID_ROOT_FOLDER, "", 0, True)
    folder(NID_TOP_FOLDER, NID_ROOT_FOLDER, "Top of Personal Folders", 0, True)
    folder(NID_INBOX, NID_TOP_FOLDER, "Inbox", len(messages), False)

    for i, m in enumerate(messages):
        props = [
            (0x001A, STRING, text("IPM.Note")),
            (0x0E07, INT32, 1),
            (0x3FDE, INT32, 65001),
        ]

        def add(key, prop_id):
            if key in m:
                props.append((prop_id, STRING, text(m[key])))

        add("subject", 0x0037)
        add("from_name", 0x0042)
        add("from", 0x0065)
        if "from" in m:
            props.append((0x0064, STRING, text("SMTP")))
        add("sender", 0x0C1F)
        add("to", 0x0E04)
        add("cc", 0x0E03)
        add("bcc", 0x0E02)
        add("headers", 0x007D)
        add("body", 0x1000)
        if "html" in m:
            props.append((0x1013, BINARY, m["html"].encode("utf-8")))
        sub = 0
        if "attachments" in m:
            props.append((0x0E1B, BOOLEAN, 1))
            sub = w.block(attachments(w, m["attachments"]), internal=True)
        pc = bytearray(property_context(props))
        if damage == "crash" and i == 1:
            pc[20 + 7 * 8 + 3] = 0x40  # the eighth property's type, one libpst does not know
        nodes.append((nid_message(i), w.block(bytes(pc)), NID_INBOX, sub))
        if damage == "message" and i == 1:
            w.blocks.pop()

    w.align(64 if compact else PAGE)
    nodes.sort()
    nbt_bid = w.next_bid
    w.next_bid += 4
    nbt = w.page([struct.pack("<QQQII", nid, bid, sub, parent, 0) for nid, bid, parent, sub in nodes],
                 32, 15, 0x81, nbt_bid + (8 if damage == "btree" else 0))
    bbt_bid = w.next_bid
    w.next_bid += 4
    bbt = w.page([struct.pack("<QQHHI", bid, ib, cb, 2, 0) for bid, ib, cb in w.blocks],
                 24, 20, 0x80, bbt_bid)
    assert len(nodes) <= 15 and len(w.blocks) <= 20, "one leaf page each"

    end = data_at + len(w.data)
    size = end if compact else AMAP_AT + AMAP_SPAN
    assert end <= size, "one allocation map"

    # The allocation map: a bit for each 64 bytes from its own page on, set where anything is.
    used = (end - AMAP_AT) // 64
    amap = bytearray(PAGE)
    for slot in range(used):
        amap[slot // 8] |= 0x80 >> (slot % 8)
    struct.pack_into("<BBHI", amap, 496, 0x84, 0x84, 0, crc(amap[:496]))
    struct.pack_into("<Q", amap, 504, AMAP_AT)
    pmap = bytearray(b"\xff" * 496) + bytes(16)
    struct.pack_into("<BBHI", pmap, 496, 0x83, 0x83, 0, crc(pmap[:496]))
    struct.pack_into("<Q", pmap, 504, PMAP_AT)

    header = bytearray(564)
    header[0:4] = b"!BDN"
    struct.pack_into("<HHHBB", header, 8, 0x4D53, 23, 19, 1, 1)
    struct.pack_into("<QQI", header, 24, 0, w.next_bid, 1)
    rgnid = [0x400] * 32
    rgnid[0x02] = 0x403
    rgnid[0x04] = 0x10000 + len(messages)
    struct.pack_into("<32I", header, 44, *rgnid)
    if not compact:
        struct.pack_into("<QQQ", header, 192, AMAP_AT, AMAP_SPAN - (end - AMAP_AT), 0)
    struct.pack_into("<Q", header, 184, size)
    struct.pack_into("<QQQQ", header, 216, nbt_bid, nbt, bbt_bid, bbt)
    struct.pack_into("<BBH", header, 248, 0 if compact else 0x02, 0, 0)
    header[256:512] = b"\xff" * 256
    header[512] = 0x80
    header[513] = 0x10 if damage == "encrypted" else 0  # no encoding of the data
    struct.pack_into("<Q", header, 516, w.next_bid)
    struct.pack_into("<I", header, 4, crc(header[8:8 + 471]))
    struct.pack_into("<I", header, 524, crc(header[8:8 + 516]))

    out = bytearray(size)
    out[0:len(header)] = header
    if not compact:
        out[AMAP_AT:AMAP_AT + PAGE] = amap
        out[PMAP_AT:PMAP_AT + PAGE] = pmap
    out[data_at:end] = w.data
    if damage == "truncated":
        del out[data_at + len(w.data) // 2:]
    return bytes(out)


# What the tests expect of each message is beside them, in tests/documents_test.cpp.
MESSAGES = [
    {"subject": "Plain", "from_name": "Ada", "from": "ada@example.org",
     "to": "Bob <bob@example.net>", "cc": "carol@example.com",
     "body": "Plain text: write dave@example.org\r\n"},
    {"subject": "HTML", "from": "erin@example.org",
     "html": "<html><body><p>Mail <a href=\"mailto:frank@example.com\">Frank</a></p></body></html>",
     "headers": "From: =?utf-8?q?Erin_B=C3=A9?= <erin@example.org>\r\nTo: grace@example.net\r\n"
                "Message-ID: <id123@example.org>\r\nSubject: HTML\r\n"},
    {"subject": "Sender only", "sender": "heidi@example.org", "bcc": "ivan@example.com",
     "body": "nothing here"},
    {"subject": "Attachments", "from": "judy@example.org", "body": "see the files",
     "attachments": [
         {"name": "list.txt", "mime": "text/plain", "text": "write kim@example.com\n"},
         {"name": "logo.png", "mime": "image/png", "text": "png@example.com"},
         {"message": {"subject": "Forwarded", "from": "leo@example.net",
                      "to": "mia@example.org", "body": "inner body: ned@example.com"}},
     ]},
]


def main(argv):
    if argv[1] == "--seed":
        # The fuzz target's seed: its first byte picks the reader, its second the read size.
        with open(argv[3], "wb") as f:
            last = dict(MESSAGES[-1])
            last["attachments"] = [a for a in last["attachments"] if a.get("mime") != "image/png"]
            f.write(bytes([int(argv[2]), 63]) + build([last], compact=True))
        return
    folder = argv[1]
    for name, damage in (("mail", None), ("truncated", "truncated"), ("btree", "btree"),
                         ("encrypted", "encrypted"), ("message", "message"),
                         ("crash", "crash")):
        with open(os.path.join(folder, name + ".pst"), "wb") as f:
            f.write(build(MESSAGES, damage))


if __name__ == "__main__":
    main(sys.argv)
