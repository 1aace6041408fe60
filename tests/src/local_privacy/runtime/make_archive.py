#!/usr/bin/python3
"""Writes a gzip tar archive from a JSON description, with Python's own tarfile writer.

usage: make_archive.py SPEC.json OUT.tar.gz

SPEC: {"format": "pax"|"gnu"|"ustar", "global": {pax global records} (optional),
       "entries": [{"name", "type": "file"|"dir"|"symlink"|"hardlink"|"fifo"|"chr",
                    "mode", "data_hex", "link", "pax": {records}}],
       "patches": [{"entry": index, "offset": n, "hex": bytes}]}
Patches overwrite bytes of an entry's own header block; its checksum is then recomputed.
"""
import gzip
import io
import json
import sys
import tarfile

TYPES = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE}
FORMATS = {"pax": tarfile.PAX_FORMAT, "gnu": tarfile.GNU_FORMAT, "ustar": tarfile.USTAR_FORMAT}


def main():
    spec = json.load(open(sys.argv[1]))
    raw = io.BytesIO()
    kwargs = {"format": FORMATS[spec.get("format", "pax")]}
    if "global" in spec:
        kwargs["pax_headers"] = spec["global"]
    offsets = []
    with tarfile.open(fileobj=raw, mode="w", **kwargs) as tar:
        for e in spec["entries"]:
            info = tarfile.TarInfo(e["name"])
            info.type = TYPES[e.get("type", "file")]
            info.mode = e.get("mode", 0o644)
            info.mtime = 1700000000
            info.linkname = e.get("link", "")
            if "pax" in e:
                info.pax_headers = e["pax"]
            data = bytes.fromhex(e.get("data_hex", ""))
            if info.type == tarfile.REGTYPE:
                info.size = len(data)
            offsets.append(raw.tell())
            tar.addfile(info, io.BytesIO(data) if info.type == tarfile.REGTYPE else None)
    blob = bytearray(raw.getvalue())
    for p in spec.get("patches", []):
        # The entry's own header is the last block before its data: skip extension headers.
        start = offsets[p["entry"]]
        while blob[start + 156] in b"xgLK":
            size = int(blob[start + 124:start + 136].split(b"\0")[0].strip() or b"0", 8)
            start += 512 + (size + 511) // 512 * 512
        patch = bytes.fromhex(p["hex"])
        blob[start + p["offset"]:start + p["offset"] + len(patch)] = patch
        blob[start + 148:start + 156] = b"        "
        blob[start + 148:start + 156] = b"%06o\0 " % sum(blob[start:start + 512])
    with open(sys.argv[2], "wb") as out:
        out.write(gzip.compress(bytes(blob)))


main()
