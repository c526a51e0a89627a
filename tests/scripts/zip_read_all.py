#!/usr/bin/env python3
"""Reads every entry of the archive given with Python's zipfile (which checks
each entry's CRC-32 and sizes) and prints one line per entry in directory
order: name, size and CRC-32 in hex, tab-separated. Exit 0 when all read."""

import sys
import warnings
import zipfile
import zlib

warnings.simplefilter("ignore")  # duplicated names are the tests' own
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        data = z.read(info)
        print(f"{info.filename}\t{len(data)}\t{zlib.crc32(data):08x}")
