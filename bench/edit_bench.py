"""Editing a large archive in place against tools that rewrite it.

  edit_bench.py BUILD_DIR WORK_DIR

The archive: ENTRIES members of MEMBER_MB MiB of incompressible bytes, stored
(zip -0), about 1 GiB, made once in WORK_DIR and copied afresh before every
run (the copy is not timed). Tables:
  removal of the first member (the whole tail moves) and of the last one
  (almost nothing moves): tessaloom-zip remove (durable, its default) and
  with --no-sync, zip -d alone and followed by sync (durable as the in-place
  edit is), Python zipfile rewriting the other members into a new file, and
  dd moving the same tail once in place as the physical limit, also with
  conv=fsync (the limit of a durable move);
  adding: a 1 MiB file appended, and the first member replaced by one 1 MiB
  larger: tessaloom-zip add (durable) and with --no-sync, zip alone and
  followed by sync; Python zipfile mode "a" (in place) for the append.
  metadata: renaming the first member to a name of the same length (two
  headers patched) and to a longer one (the whole tail moves by the
  difference), setting the archive comment, and chmod 0755 of every member:
  tessaloom-zip (durable) and with --no-sync, ziptool (rename,
  set_archive_comment; it has no mode command), zipnote -w and zip -z
  (alone and followed by sync), and Python zipfile rewriting the archive
  with the new modes.
Every tool's result is checked after its first run. Then the scaling tables
of scale_bench.py (TL_BENCH_SCALE=0 leaves them out).
"""

import os
import struct
import subprocess
import sys
import zipfile

import benchlib
import scale_bench
from benchlib import Tool, aim

ENTRIES = int(os.environ.get("TL_BENCH_ENTRIES", "200"))
MEMBER = int(os.environ.get("TL_BENCH_MEMBER_MB", "5")) << 20
ADDED = 1 << 20
# dd moves the tail in its fastest block size, and in the module's chunk of
# 10,000,000 bytes so that the cost of the chunk size shows apart.
DD_BLOCKS = (("1M", "dd bs=1M tail move (limit)"), ("10000000", "dd bs=10000000 tail move"))
HERE = os.path.dirname(os.path.abspath(__file__))


def name(i):
    return "e%03d.bin" % i


def make_archive(work):
    members = os.path.join(work, "members")
    os.makedirs(members)
    for i in range(ENTRIES):
        with open(os.path.join(members, name(i)), "wb") as f:
            f.write(os.urandom(MEMBER))
    master = os.path.join(work, "master.zip")
    subprocess.run(["zip", "-0", "-q", master] + [name(i) for i in range(ENTRIES)], cwd=members, check=True)
    for i in range(ENTRIES):
        os.unlink(os.path.join(members, name(i)))
    os.rmdir(members)
    return master


def layout(path):
    """Local header offsets and central header sizes in directory order, the
    directory's offset and the file's size."""
    with zipfile.ZipFile(path) as z:
        offsets = [i.header_offset for i in z.infolist()]
        central = [46 + len(i.orig_filename.encode()) + len(i.extra) + len(i.comment) for i in z.infolist()]
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        f.seek(size - 22)
        eocd = f.read(22)
    sig, _, _, _, _, _, cd_offset, _ = struct.unpack("<IHHHHIIH", eocd)
    assert sig == 0x06054B50, "the archive has a comment or is no ZIP"
    return offsets, central, cd_offset, size


def check_archive(path, expect_names, member=None, content=None):
    """None when the archive holds exactly the expected names, reads without a
    CRC error, and (if given) the member holds the content."""
    try:
        with zipfile.ZipFile(path) as z:
            names = z.namelist()
            if names != expect_names:
                return "members %d, expected %d (first %s, last %s)" % (
                    len(names), len(expect_names), names[:1], names[-1:])
            bad = z.testzip()
            if bad is not None:
                return "CRC error in " + bad
            if member is not None and z.read(member) != content:
                return member + " holds other bytes"
    except (zipfile.BadZipFile, OSError) as e:
        return str(e)
    return None


def removal(build, work, master, py, tz):
    offsets, central, cd_offset, size = layout(master)
    archive = os.path.join(work, "a.zip")
    prepare = lambda: benchlib.copy_fresh(master, archive)
    names = [name(i) for i in range(ENTRIES)]
    results = {}
    for which, index in (("first", 0), ("last", ENTRIES - 1)):
        gone = names[index]
        rest = names[:index] + names[index + 1:]
        check = lambda: check_archive(archive, rest)
        # The limit: the bytes behind the member, moved down over it once.
        src = offsets[index + 1] if index + 1 < ENTRIES else cd_offset
        dst = offsets[index]
        dd = [["dd", "if=" + archive, "of=" + archive, "bs=" + bs, "iflag=skip_bytes", "oflag=seek_bytes",
               "skip=%d" % src, "seek=%d" % dst, "conv=notrunc", "status=none"] for bs, _ in DD_BLOCKS]
        dd_sync = dd[0][:-2] + ["conv=notrunc,fsync", "status=none"]
        tools = [
            Tool("tessaloom-zip remove", [tz, "remove", archive, gone], prepare, check),
            Tool("zip -d", ["zip", "-q", "-d", archive, gone], prepare, check),
            Tool("python zipfile rewrite", [py, os.path.join(HERE, "zip_peer.py"), "remove", archive, gone],
                 prepare, check),
        ] + [Tool(label, argv, prepare) for (_, label), argv in zip(DD_BLOCKS, dd)] + [
            Tool("tessaloom-zip remove --no-sync", [tz, "remove", "--no-sync", archive, gone], prepare, check),
            Tool("dd bs=1M conv=fsync tail move", dd_sync, prepare),
            Tool("zip -d; sync", ["sh", "-c", 'zip -q -d "$0" "$1" && sync', archive, gone], prepare, check),
        ]
        benchlib.measure(tools, work)
        benchlib.print_table(
            "Removal of the %s member of %d x %d MiB stored (%d bytes); the tail behind it: %d bytes"
            % (which, ENTRIES, MEMBER >> 20, size, size - src), tools, tools[0])
        # One shift of the local parts behind the member; the directory is written anew.
        benchlib.note("tessaloom-zip moves %d bytes of local parts and writes a directory of %d bytes; dd moves %d"
                      % (cd_offset - src, sum(central) - central[index], size - src))
        results[which] = tools
    os.unlink(archive)

    first, last = results["first"], results["last"]
    r = last[7].median / last[0].median
    aim("remove last (durable): at least 100x faster than zip -d; sync", r >= 100, "%.0fx" % r)
    r = last[1].median / last[5].median
    aim("remove last (--no-sync): at least 100x faster than zip -d", r >= 100, "%.0fx" % r)
    r = first[0].median / first[6].median
    aim("remove first (durable): within 1.5x dd conv=fsync", r <= 1.5, "%.2fx" % r)
    r = first[5].median / first[3].median
    aim("remove first (--no-sync): within 1.3x the dd limit", r <= 1.3,
        "%.2fx dd bs=1M, %.2fx dd bs=10000000" % (r, first[5].median / first[4].median))
    r = first[7].median / first[0].median
    aim("remove first (durable): faster than zip -d; sync", r > 1.0, "zip -d; sync takes %.2fx" % r)
    r = first[1].median / first[5].median
    aim("remove first (--no-sync): not slower than zip -d", r >= 1.0, "zip -d takes %.2fx" % r)
    return [first[0], last[0]]


def adding(build, work, master, py, tz):
    archive = os.path.join(work, "a.zip")
    prepare = lambda: benchlib.copy_fresh(master, archive)
    names = [name(i) for i in range(ENTRIES)]

    folder = os.path.join(work, "add")
    os.makedirs(folder)
    new = os.path.join(folder, "new.bin")
    new_bytes = os.urandom(ADDED)
    with open(new, "wb") as f:
        f.write(new_bytes)
    check = lambda: check_archive(archive, names + ["new.bin"], "new.bin", new_bytes)
    append = [
        Tool("tessaloom-zip add", [tz, "add", archive, new, "--name", "new.bin"], prepare, check),
        Tool("tessaloom-zip add --no-sync", [tz, "add", "--no-sync", archive, new, "--name", "new.bin"], prepare,
             check),
        Tool("zip", ["zip", "-q", archive, "new.bin"], prepare, check, cwd=folder),
        Tool("python zipfile mode a", [py, os.path.join(HERE, "zip_peer.py"), "append", archive, new], prepare,
             check),
        Tool("gzip -6 of the file (floor)", ["gzip", "-6", "-k", "-f", "-n", new]),
        Tool("zip; sync", ["sh", "-c", 'zip -q "$0" new.bin && sync', archive], prepare, check, cwd=folder),
    ]
    benchlib.measure(append, work)
    benchlib.print_table("Appending a 1 MiB file (incompressible, deflate level 6) to the archive", append,
                         append[0])

    replacement = os.path.join(folder, names[0])
    repl_bytes = os.urandom(MEMBER + ADDED)
    with open(replacement, "wb") as f:
        f.write(repl_bytes)
    check = lambda: check_archive(archive, names, names[0], repl_bytes)
    replace = [
        Tool("tessaloom-zip add", [tz, "add", archive, replacement, "--name", names[0]], prepare, check),
        Tool("tessaloom-zip add --no-sync", [tz, "add", "--no-sync", archive, replacement, "--name", names[0]],
             prepare, check),
        Tool("zip", ["zip", "-q", archive, names[0]], prepare, check, cwd=folder),
        Tool("gzip -6 of the file (floor)", ["gzip", "-6", "-k", "-f", "-n", replacement]),
        Tool("zip; sync", ["sh", "-c", 'zip -q "$0" "$1" && sync', archive, names[0]], prepare, check,
             cwd=folder),
    ]
    benchlib.measure(replace, work)
    benchlib.print_table(
        "Replacing the first member by one 1 MiB larger (%d MiB, the whole tail moves up)" % ((MEMBER + ADDED) >> 20),
        replace, replace[0])
    os.unlink(archive)
    for f in (new, replacement, new + ".gz", replacement + ".gz"):
        os.unlink(f)
    os.rmdir(folder)

    r = append[5].median / append[0].median
    aim("append 1 MiB (durable): faster than zip; sync", r > 1.0, "zip; sync takes %.2fx" % r)
    r = append[2].median / append[1].median
    aim("append 1 MiB (--no-sync): at least 100x faster than zip", r >= 100, "%.0fx" % r)
    r = append[3].median / append[1].median
    aim("append 1 MiB (--no-sync): not slower than Python's in-place append", r >= 1.0,
        "python takes %.2fx" % r)
    r = replace[4].median / replace[0].median
    aim("replace first (durable): faster than zip; sync", r > 1.0, "zip; sync takes %.2fx" % r)
    return [append[0], replace[0]]


def metadata(build, work, master, py, tz):
    archive = os.path.join(work, "a.zip")
    prepare = lambda: benchlib.copy_fresh(master, archive)
    names = [name(i) for i in range(ENTRIES)]
    notes_master = subprocess.run(["zipnote", master], check=True, stdout=subprocess.PIPE).stdout
    first = names[0].encode()
    tables = []
    for label, new in (("same length", "x000.bin"), ("longer", "renamed/e000-with-a-longer-name.bin")):
        notes = os.path.join(work, "notes-%d.txt" % len(new))
        with open(notes, "wb") as f:
            f.write(notes_master.replace(b"@ " + first + b"\n", b"@ " + first + b"\n@=" + new.encode() + b"\n", 1))
        renamed = [new] + names[1:]
        check = lambda renamed=renamed: check_archive(archive, renamed)
        tools = [
            Tool("tessaloom-zip rename", [tz, "rename", archive, names[0], new], prepare, check),
            Tool("tessaloom-zip rename --no-sync", [tz, "rename", "--no-sync", archive, names[0], new], prepare,
                 check),
            Tool("ziptool rename", ["ziptool", archive, "rename", "0", new], prepare, check),
            Tool("zipnote -w", ["zipnote", "-w", archive], prepare, check, stdin=notes),
            Tool("zipnote -w; sync", ["sh", "-c", 'zipnote -w "$0" < "$1" && sync', archive, notes], prepare, check),
        ]
        benchlib.measure(tools, work)
        benchlib.print_table("Renaming the first member, %s (%s)" % (label, new), tools, tools[0])
        tables.append(tools)
        os.unlink(notes)

    comment = "Samples of the test discs, 2027"
    comment_file = os.path.join(work, "comment.txt")
    with open(comment_file, "w") as f:
        f.write(comment + "\n")

    def check_comment():
        with zipfile.ZipFile(archive) as z:
            if not z.comment.startswith(comment.encode()):
                return "comment %r" % z.comment[:40]
        return check_archive(archive, names)

    tools = [
        Tool("tessaloom-zip comment", [tz, "comment", archive, comment], prepare, check_comment),
        Tool("tessaloom-zip comment --no-sync", [tz, "comment", "--no-sync", archive, comment], prepare,
             check_comment),
        Tool("ziptool set_archive_comment", ["ziptool", archive, "set_archive_comment", comment], prepare,
             check_comment),
        Tool("zip -z", ["zip", "-q", "-z", archive], prepare, check_comment, stdin=comment_file),
        Tool("zip -z; sync", ["sh", "-c", 'zip -q -z "$0" < "$1" && sync', archive, comment_file], prepare,
             check_comment),
    ]
    benchlib.measure(tools, work)
    benchlib.print_table("Setting the archive comment", tools, tools[0])
    tables.append(tools)
    os.unlink(comment_file)

    def check_mode():
        with zipfile.ZipFile(archive) as z:
            wrong = [i.filename for i in z.infolist() if i.external_attr >> 16 != 0o100755]
        return ("%d members without mode 0755" % len(wrong)) if wrong else check_archive(archive, names)

    tools = [
        Tool("tessaloom-zip chmod", [tz, "chmod", "0755", archive] + names, prepare, check_mode),
        Tool("tessaloom-zip chmod --no-sync", [tz, "chmod", "--no-sync", "0755", archive] + names, prepare,
             check_mode),
        Tool("python zipfile rewrite", [py, os.path.join(HERE, "zip_peer.py"), "chmod", archive, "0755"], prepare,
             check_mode),
    ]
    benchlib.measure(tools, work)
    benchlib.print_table("chmod 0755 of all %d members" % ENTRIES, tools, tools[0])
    tables.append(tools)
    os.unlink(archive)

    same, longer, comment_tools, _ = tables
    r = same[3].median / same[1].median
    aim("rename, same length (--no-sync): at least 100x faster than zipnote -w", r >= 100, "%.0fx" % r)
    r = longer[4].median / longer[0].median
    aim("rename, longer (durable): faster than zipnote -w; sync", r > 1.0, "zipnote -w; sync takes %.2fx" % r)
    r = comment_tools[4].median / comment_tools[0].median
    aim("archive comment (durable): faster than zip -z; sync", r > 1.0, "zip -z; sync takes %.2fx" % r)
    return [same[0], longer[0], comment_tools[0], tables[3][0]]


def run(build, work):
    tz = os.path.join(build, "tessaloom-zip")
    py = sys.executable
    master = make_archive(work)
    edits = (removal(build, work, master, py, tz) + adding(build, work, master, py, tz) +
             metadata(build, work, master, py, tz))
    os.unlink(master)
    labels = ["remove first", "remove last", "append", "replace first", "rename", "rename longer", "comment",
              "chmod"]
    worst = max(t.peak_mb for t in edits)
    aim("peak memory of every edit below 40 MB", worst < 40,
        ", ".join("%s %.1f MB" % (l, t.peak_mb) for l, t in zip(labels, edits)))
    if os.environ.get("TL_BENCH_SCALE", "1") != "0":
        scale_bench.run(build, work)


if __name__ == "__main__":
    benchlib.LAUNCHER = os.path.join(os.path.abspath(sys.argv[1]), "bench", "launch_bench")
    try:
        run(sys.argv[1], sys.argv[2])
    except benchlib.Failure as e:
        sys.exit("edit benchmark failed: %s" % e)
