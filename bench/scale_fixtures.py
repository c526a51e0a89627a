"""The archives of the scaling benchmark, made fast.

  scale_fixtures.py many ARCHIVE COUNT     COUNT small deflated members
  scale_fixtures.py huge ARCHIVE GIB TAIL  one stored member of GIB GiB of
                                           zeros (a hole in the file), then
                                           TAIL small members
  scale_fixtures.py folder DIR COUNT SIZE  COUNT files of SIZE bytes below DIR

The many-entry archives come from Python's zipfile, which writes the ZIP64
end record and locator itself once the count reaches 65,535. The huge one is
written record by record, so that its big member costs a seek instead of
GiB of writes: its local and central headers carry the ZIP64 extra field
with the sizes (and the central one the offset of the members behind it),
its CRC-32 is that of the zeros, and the directory ends in the ZIP64 end
record, its locator and an end record of 0xFFFFFFFF.
"""

import os
import struct
import sys
import zipfile
import zlib

SMALL = 100  # bytes per small member


def small_name(i):
    return "d%03d/f%06d.txt" % (i // 1000, i)


def small_content(i):
    line = ("entry %06d of the scaling benchmark\n" % i).encode()
    return (line * (SMALL // len(line) + 1))[:SMALL]


def many(path, count):
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i in range(count):
            info = zipfile.ZipInfo(small_name(i), date_time=(2026, 12, 24, 10, 15, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, small_content(i))


def zero_crc(size):
    """CRC-32 of size zero bytes."""
    block = bytes(64 << 20)
    crc = 0
    while size:
        n = min(size, len(block))
        crc = zlib.crc32(memoryview(block)[:n], crc)
        size -= n
    return crc


DOS_TIME, DOS_DATE = (10 << 11) | (15 << 5), ((2026 - 1980) << 9) | (12 << 5) | 24


def huge(path, gib, tail):
    big_name = b"zeros.bin"
    big_size = gib << 30
    crc = zero_crc(big_size)
    central = []
    with open(path, "wb") as f:
        # The big member: stored, sizes in the ZIP64 extra field.
        extra = struct.pack("<HHQQ", 1, 16, big_size, big_size)
        f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, DOS_TIME, DOS_DATE, crc, 0xFFFFFFFF,
                            0xFFFFFFFF, len(big_name), len(extra)) + big_name + extra)
        f.seek(big_size, os.SEEK_CUR)
        cextra = struct.pack("<HHQQ", 1, 16, big_size, big_size)
        central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 45, 0, 0, DOS_TIME, DOS_DATE, crc,
                                   0xFFFFFFFF, 0xFFFFFFFF, len(big_name), len(cextra), 0, 0, 0, 0o644 << 16, 0)
                       + big_name + cextra)
        for i in range(tail):
            offset = f.tell()
            name = small_name(i).encode()
            data = small_content(i)
            packed = zlib.compressobj(6, zlib.DEFLATED, -15)
            comp = packed.compress(data) + packed.flush()
            c = zlib.crc32(data)
            f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, DOS_TIME, DOS_DATE, c, len(comp), len(data),
                                len(name), 0) + name + comp)
            # Every member behind 4 GiB names its offset in a ZIP64 extra field.
            cextra = struct.pack("<HHQ", 1, 8, offset)
            central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 45, 0, 8, DOS_TIME, DOS_DATE, c,
                                       len(comp), len(data), len(name), len(cextra), 0, 0, 0, 0o644 << 16,
                                       0xFFFFFFFF) + name + cextra)
        cd_offset = f.tell()
        cd = b"".join(central)
        f.write(cd)
        eocd64 = f.tell()
        count = len(central)
        f.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(cd), cd_offset))
        f.write(struct.pack("<IIQI", 0x07064B50, 0, eocd64, 1))
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(cd), 0xFFFFFFFF, 0))


def folder(path, count, size):
    for i in range(count):
        sub = os.path.join(path, "d%02d" % (i // 1000))
        if i % 1000 == 0:
            os.makedirs(sub, exist_ok=True)
        line = ("file %06d of the folder\n" % i).encode()
        with open(os.path.join(sub, "f%06d.txt" % i), "wb") as f:
            f.write((line * (size // len(line) + 1))[:size])


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "many":
        many(path, int(sys.argv[3]))
    elif kind == "huge":
        huge(path, int(sys.argv[3]), int(sys.argv[4]))
    elif kind == "folder":
        folder(path, int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
