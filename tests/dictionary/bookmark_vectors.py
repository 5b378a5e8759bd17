#!/usr/bin/env python3
"""Computes the bookmark vectors of bookmark_test.cpp from the layout alone:
checksum (ELF hash of bytes 4..end), index, position, key valid, deleted,
a zero byte, reference, key length, key."""
import struct


def elf_hash(data):
    h = 0
    for b in data:
        h = ((h << 4) + b) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h


def bookmark(index, position, key_valid, deleted, ref, key):
    body = struct.pack("<iBBBBqi", index, position, key_valid, deleted, 0, ref, len(key)) + key
    return struct.pack("<I", elf_hash(body)) + body


# Int32 composite key: one null-flag byte (an empty key sets all eight
# bits; building field 0 clears bit 0), then the value.
print(bookmark(1, 4, 1, 0, 42, bytes([0xFE]) + struct.pack("<i", 7)).hex().upper())
# No key engine: index -1, on the crack before reference -5.
print(bookmark(-1, 2, 0, 1, -5, b"").hex().upper())
