"""Python's zipfile doing the edits of the benchmark, as a script would.

  zip_peer.py remove ARCHIVE NAME   rewrites every other member into a new
                                    file beside the archive, then renames it
                                    over the archive (zipfile cannot delete);
  zip_peer.py append ARCHIVE FILE   mode "a": the new member is written over
                                    the old directory, in place, deflated at
                                    level 6 as the other tools do;
  zip_peer.py chmod ARCHIVE MODE    rewrites every member into a new file
                                    with the octal Unix mode MODE (a file),
                                    then renames it over the archive.

The members are streamed through 1 MiB blocks, so memory does not grow with
their size. Stored members stay stored.
"""

import os
import shutil
import sys
import zipfile


def remove(archive, name):
    temp = archive + ".rewrite"
    with zipfile.ZipFile(archive) as old, zipfile.ZipFile(temp, "w") as new:
        for info in old.infolist():
            if info.filename == name:
                continue
            with old.open(info) as src, new.open(info, "w") as dst:
                shutil.copyfileobj(src, dst, 1 << 20)
    os.replace(temp, archive)


def append(archive, path):
    with zipfile.ZipFile(archive, "a", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.write(path, os.path.basename(path))


def chmod(archive, mode):
    temp = archive + ".rewrite"
    with zipfile.ZipFile(archive) as old, zipfile.ZipFile(temp, "w") as new:
        for info in old.infolist():
            info.create_system = 3
            info.external_attr = (0o100000 | int(mode, 8)) << 16 | (info.external_attr & 0xFFFF)
            with old.open(info) as src, new.open(info, "w") as dst:
                shutil.copyfileobj(src, dst, 1 << 20)
    os.replace(temp, archive)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("remove", "append", "chmod"):
        sys.exit(__doc__)
    {"remove": remove, "append": append, "chmod": chmod}[sys.argv[1]](sys.argv[2], sys.argv[3])


if __name__ == "__main__":
    main()
