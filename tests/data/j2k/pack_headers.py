#!/usr/bin/env python3
"""Moves the packet headers of a code stream into PPM or PPT segments.

Usage: pack_headers.py SOURCE OUTPUT ppm|ppt keep|strip

The source must be written with SOP and EPH markers, so that every packet header runs from the end
of its SOP segment to its EPH marker: no packet header is decoded here. Packet headers and code-block
bytes are bit-stuffed, so neither holds 0xFF91 or 0xFF92.

ppm  the headers of every tile part, each after its 4-byte Nppm, in the main header. The sequence is
     cut inside each tile part's headers (never inside an Nppm), so every PPM segment after the
     first starts with the rest of the previous tile part's headers.
ppt  the headers of each tile part in two PPT segments of its own header, Zppt counting on across
     the tile's tile parts.
keep the SOP segments stay in the packet data and each EPH follows its header in the packed bytes;
strip drops both and clears the SOP and EPH bits of every COD.

PLT and TLM segments are dropped (their lengths and offsets no longer hold) and Psot is written anew.
"""
import struct
import sys

SOT, SOD, EOC, SOP, EPH = 0xFF90, 0xFF93, 0xFFD9, 0xFF91, 0xFF92
COD, TLM, PLT, PPM, PPT = 0xFF52, 0xFF55, 0xFF58, 0xFF60, 0xFF61


def u16(data, at):
    return struct.unpack(">H", data[at:at + 2])[0]


def segments(data, at, stop):
    """The marker segments from `at` up to the marker `stop`: ([(code, bytes)], offset of stop)."""
    found = []
    while u16(data, at) != stop:
        end = at + 2 + u16(data, at + 2)
        found.append((u16(data, at), bytearray(data[at:end])))
        at = end
    return found, at


def kept(found, strip):
    """The segments without TLM and PLT; with strip, COD no longer announces SOP and EPH."""
    out = []
    for code, segment in found:
        if code in (TLM, PLT):
            continue
        if code == COD and strip:
            segment[4] &= ~0x06
        out.append((code, segment))
    return out


def packets(data):
    """(SOP segment, header, body) of each packet of a tile part's data."""
    found = []
    at = 0
    while at < len(data):
        if u16(data, at) != SOP:
            sys.exit("pack_headers: packet data does not start with SOP at %d" % at)
        eph = data.index(b"\xff\x92", at + 6)
        following = data.find(b"\xff\x91", eph + 2)
        end = len(data) if following < 0 else following
        found.append((data[at:at + 6], data[at + 6:eph], data[eph + 2:end]))
        at = end
    return found


def tile_parts(data, first_sot):
    """(Isot, header segments, packets) of every tile part in stream order."""
    found = []
    at = first_sot
    while u16(data, at) == SOT:
        isot, psot = struct.unpack(">HI", data[at + 4:at + 10])
        header, sod = segments(data, at + 12, SOD)
        end = at + psot if psot else len(data) - 2
        found.append((isot, bytearray(data[at:at + 12]), header, packets(data[sod + 2:end])))
        at = end
    return found


def pack(packet_list, strip):
    """The packed headers and the remaining packet data of one tile part."""
    headers, rest = bytearray(), bytearray()
    for sop, header, body in packet_list:
        headers += header if strip else header + b"\xff\x92"
        rest += body if strip else sop + body
    return headers, rest


def segment(code, index, payload):
    return struct.pack(">HHB", code, 3 + len(payload), index) + payload


def ppm_segments(all_headers):
    """PPM segments of the records (Nppm + headers), cut in the middle of each tile part's headers."""
    chunks, current = [], bytearray()
    for headers in all_headers:
        current += struct.pack(">I", len(headers))
        half = len(headers) // 2
        if half == 0:
            current += headers
            continue
        current += headers[:half]
        chunks.append(current)
        current = bytearray(headers[half:])
    chunks.append(current)
    if len(chunks) < 2 or any(len(chunk) > 65532 for chunk in chunks):
        sys.exit("pack_headers: the headers do not give two PPM segments of legal size")
    return b"".join(segment(PPM, z, chunk) for z, chunk in enumerate(chunks))


def main():
    source, output, where, mode = sys.argv[1:5]
    strip = mode == "strip"
    data = open(source, "rb").read()
    main_segments, first_sot = segments(data, 2, SOT)
    parts = tile_parts(data, first_sot)
    packed = [pack(packet_list, strip) for _, _, _, packet_list in parts]

    out = bytearray(data[:2])
    for _, body in kept(main_segments, strip):
        out += body
    if where == "ppm":
        out += ppm_segments([headers for headers, _ in packed])
    next_zppt = {}
    for (isot, sot, header, _), (headers, rest) in zip(parts, packed):
        tile_header = b"".join(body for _, body in kept(header, strip))
        if where == "ppt":
            z = next_zppt.get(isot, 0)
            half = len(headers) // 2
            tile_header += segment(PPT, z, headers[:half]) + segment(PPT, z + 1, headers[half:])
            next_zppt[isot] = z + 2
        sot[6:10] = struct.pack(">I", 12 + len(tile_header) + 2 + len(rest))
        out += sot + tile_header + struct.pack(">H", SOD) + rest
    out += struct.pack(">H", EOC)
    open(output, "wb").write(out)


if __name__ == "__main__":
    main()
