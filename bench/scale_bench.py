"""How the edits scale with the number of entries and the archive's size.

  scale_bench.py BUILD_DIR WORK_DIR

Archives (scale_fixtures.py, made once in WORK_DIR, copied afresh before every
run of an edit, the copy not timed): 1,000, 65,000 and 300,000 members of 100
bytes, deflated (the last two with the ZIP64 end record, their count reaching
past 65,534), and a 6 GiB archive: one stored member of zeros (a hole in the
file) and 1,000 small members behind it. For each: removal of the last and of
the first member, adding one small file, touch --date of one member (durable,
the default, and with --no-sync), against zip -d alone and followed by sync,
7zz d, zip (add) alone and followed by sync; then list and test against
unzip -l and unzip -t. Then add -r of a folder of 20,000 files of 100 bytes
into a new archive and into the 1,000-member one, against zip -qr.

A command that fails is shown as failed, not as a time, and the others go on.
The peers that rewrite the 6 GiB archive take seconds per run: they run
TL_BENCH_SLOW_RUNS times (default 3), marked in their rows.
"""

import os
import shutil
import subprocess
import sys
import zipfile

import benchlib
import scale_fixtures
from benchlib import Tool, aim

HERE = os.path.dirname(os.path.abspath(__file__))
COUNTS = (1000, 65000, 300000)
HUGE_GIB = int(os.environ.get("TL_BENCH_HUGE_GIB", "6"))
HUGE_TAIL = 1000
FOLDER_FILES = 20000
SLOW_RUNS = max(1, int(os.environ.get("TL_BENCH_SLOW_RUNS", "3")))
DATE = "2020-02-29 12:34:56"


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class Fixture:
    def __init__(self, label, path, names, slow):
        self.label = label
        self.path = path
        self.names = names
        self.slow = slow  # the peers rewrite GiB: fewer runs
        self.size = os.path.getsize(path)


def make_fixtures(work):
    fixtures = []
    for count in COUNTS:
        path = os.path.join(work, "many%d.zip" % count)
        scale_fixtures.many(path, count)
        fixtures.append(Fixture("%s entries" % format(count, ","), path,
                                [scale_fixtures.small_name(i) for i in range(count)], False))
    # The 6 GiB archive: the master and its fresh copy are sparse, but zip -d
    # and 7zz d write every byte of the copy they make, and so does cp where
    # the file system keeps no holes.
    gib = HUGE_GIB
    path = os.path.join(work, "huge.zip")
    scale_fixtures.huge(path, gib, HUGE_TAIL)
    sparse = os.stat(path).st_blocks * 512 < (1 << 30)
    need = (gib << 30) * (1 if sparse else 3) + (1 << 30)
    if free_bytes(work) < need:
        os.unlink(path)
        fit = (free_bytes(work) - (1 << 30)) // ((1 if sparse else 3) << 30)
        if fit < 5:
            benchlib.note("the disk beside %s cannot hold the %d GiB archive and its copies (%d MB free, %s): not run"
                          % (work, gib, free_bytes(work) >> 20, "sparse" if sparse else "no holes kept"))
            return fixtures
        benchlib.note("%d GiB archive scaled down to %d GiB: %d MB free beside %s (%s)"
                      % (gib, fit, free_bytes(work) >> 20, work, "sparse" if sparse else "the file system keeps no holes"))
        gib = fit
        scale_fixtures.huge(path, gib, HUGE_TAIL)
    fixtures.append(Fixture("%d GiB" % gib, path, ["zeros.bin"] + [scale_fixtures.small_name(i)
                                                                  for i in range(HUGE_TAIL)], True))
    return fixtures


def check_names(archive, expect, member=None, content=None, ordered=True):
    """None when the archive holds exactly the expected names (in order,
    unless not ordered: 7zz d writes the members in an order of its own) and
    the member (if given) reads back as the content."""
    try:
        with zipfile.ZipFile(archive) as z:
            names = z.namelist()
            if (names if ordered else sorted(names)) != (expect if ordered else sorted(expect)):
                return "members %d, expected %d (first %s, last %s)" % (len(names), len(expect), names[:1],
                                                                        names[-1:])
            if member is not None and z.read(member) != content:
                return member + " holds other bytes"
    except (zipfile.BadZipFile, OSError) as e:
        return str(e)
    return None


def check_date(archive, member):
    try:
        with zipfile.ZipFile(archive) as z:
            if z.getinfo(member).date_time != (2020, 2, 29, 12, 34, 56):
                return "%s dated %s" % (member, z.getinfo(member).date_time)
    except (zipfile.BadZipFile, OSError, KeyError) as e:
        return str(e)
    return None


def check_output(path, needle):
    with open(path, "rb") as f:
        data = f.read()
    return None if needle in data else "no %r in the output" % needle


def one_archive(fx, work, tz):
    archive = os.path.join(work, "a.zip")
    prepare = lambda: benchlib.copy_fresh(fx.path, archive)
    slow = SLOW_RUNS if fx.slow else None
    tools = {}

    def removal(which, gone):
        rest = [n for n in fx.names if n != gone]
        check = lambda: check_names(archive, rest)
        check_any_order = lambda: check_names(archive, rest, ordered=False)
        # Removing the first member of the big archive moves only the small
        # members: the peers are quick there.
        peer_runs = slow if which == "last" else None
        return [
            Tool("tessaloom-zip remove %s" % which, [tz, "remove", archive, gone], prepare, check),
            Tool("tessaloom-zip remove %s --no-sync" % which, [tz, "remove", "--no-sync", archive, gone], prepare,
                 check),
            Tool("zip -d %s" % which, ["zip", "-q", "-d", archive, gone], prepare, check, runs=peer_runs),
            Tool("zip -d %s; sync" % which, ["sh", "-c", 'zip -q -d "$0" "$1" && sync', archive, gone], prepare,
                 check, runs=peer_runs),
            Tool("7zz d %s" % which, ["7zz", "d", "-bso0", "-bsp0", "-tzip", archive, gone], prepare,
                 check_any_order, runs=peer_runs),
        ]

    folder = os.path.join(work, "one")
    os.makedirs(folder, exist_ok=True)
    new_bytes = scale_fixtures.small_content(999999)
    with open(os.path.join(folder, "new.txt"), "wb") as f:
        f.write(new_bytes)
    new = os.path.join(folder, "new.txt")
    check_add = lambda: check_names(archive, fx.names + ["new.txt"], "new.txt", new_bytes)
    add = [
        Tool("tessaloom-zip add", [tz, "add", archive, new, "--name", "new.txt"], prepare, check_add),
        Tool("tessaloom-zip add --no-sync", [tz, "add", "--no-sync", archive, new, "--name", "new.txt"], prepare,
             check_add),
        Tool("zip (add)", ["zip", "-q", archive, "new.txt"], prepare, check_add, cwd=folder, runs=slow),
        Tool("zip (add); sync", ["sh", "-c", 'zip -q "$0" new.txt && sync', archive], prepare, check_add,
             cwd=folder, runs=slow),
    ]
    touched = fx.names[len(fx.names) // 2]
    check_touch = lambda: check_date(archive, touched)
    touch = [
        Tool("tessaloom-zip touch --date", [tz, "touch", archive, touched, "--date", DATE], prepare, check_touch),
        Tool("tessaloom-zip touch --date --no-sync", [tz, "touch", "--no-sync", archive, touched, "--date", DATE],
             prepare, check_touch),
    ]
    out = os.path.join(work, "console.txt")
    last = fx.names[-1].encode()
    read = [
        Tool("tessaloom-zip list", [tz, "list", fx.path], stdout=out, check=lambda: check_output(out, last)),
        Tool("unzip -l", ["unzip", "-l", fx.path], stdout=out, check=lambda: check_output(out, last)),
        Tool("tessaloom-zip test", [tz, "test", fx.path], stdout=out, check=lambda: check_output(out, b"no errors")),
        Tool("unzip -t", ["unzip", "-tq", fx.path], stdout=out, check=lambda: check_output(out, b"No errors"),
             runs=slow),
    ]
    groups = [("remove last", removal("last", fx.names[-1])), ("remove first", removal("first", fx.names[0])),
              ("add", add), ("touch", touch), ("read", read)]
    all_tools = [t for _, g in groups for t in g]
    benchlib.measure(all_tools, work, tolerate=True)
    benchlib.print_table("Scaling: %s (%d bytes): edits in place against rewriting peers, list and test"
                         % (fx.label, fx.size), all_tools, all_tools[0])
    for t in all_tools:
        tools[t.label] = t
    if os.path.exists(archive):
        os.unlink(archive)
    shutil.rmtree(folder)
    return tools


def add_folder(work, tz, base):
    """add -r of FOLDER_FILES files of 100 bytes, into a new archive and into
    the 1,000-member archive."""
    parent = os.path.join(work, "tree-parent")
    scale_fixtures.folder(os.path.join(parent, "tree"), FOLDER_FILES, scale_fixtures.SMALL)
    added = sorted(os.path.relpath(os.path.join(d, f), parent).replace(os.sep, "/")
                   for d, _, files in os.walk(os.path.join(parent, "tree")) for f in files)
    archive = os.path.join(work, "r.zip")
    results = {}
    for where, prepare, before in (
            ("new archive", lambda: os.path.exists(archive) and os.unlink(archive), []),
            ("1,000-member archive", lambda: benchlib.copy_fresh(base.path, archive), base.names)):
        def check(before=before):
            try:
                with zipfile.ZipFile(archive) as z:
                    names = z.namelist()
            except (zipfile.BadZipFile, OSError) as e:
                return str(e)
            # zip also stores the folders as entries; the files must all be there.
            files = [n for n in names if not n.endswith("/")]
            if files[:len(before)] != before or sorted(files[len(before):]) != added:
                return "%d files, expected %d" % (len(files), len(before) + len(added))
            return None
        tools = [
            Tool("tessaloom-zip add -r", [tz, "add", archive, "-r", "tree"], prepare, check, cwd=parent),
            Tool("tessaloom-zip add -r --no-sync", [tz, "add", "--no-sync", archive, "-r", "tree"], prepare, check,
                 cwd=parent),
            Tool("zip -qr", ["zip", "-qr", archive, "tree"], prepare, check, cwd=parent),
            Tool("zip -qr; sync", ["sh", "-c", 'zip -qr "$0" tree && sync', archive], prepare, check, cwd=parent),
        ]
        benchlib.measure(tools, work, tolerate=True)
        benchlib.print_table("add -r of a folder of %s files of %d bytes into a %s" % (
            format(FOLDER_FILES, ","), scale_fixtures.SMALL, where), tools, tools[2])
        results[where] = tools
    if os.path.exists(archive):
        os.unlink(archive)
    shutil.rmtree(parent)
    return results


def cell(t):
    if t is None:
        return "-"
    if not t.ok:
        return "FAILED"
    runs = "" if len(t.times) >= benchlib.RUNS else " [%d]" % len(t.times)
    return "%s/%.0fMB%s" % (benchlib.fmt_time(t.median).strip().replace(" ", ""), t.peak_mb, runs)


def summary(fixtures, per):
    rows = ["tessaloom-zip remove last", "tessaloom-zip remove last --no-sync", "zip -d last", "zip -d last; sync",
            "7zz d last", "tessaloom-zip remove first", "tessaloom-zip remove first --no-sync", "zip -d first",
            "zip -d first; sync", "7zz d first", "tessaloom-zip add", "tessaloom-zip add --no-sync", "zip (add)",
            "zip (add); sync", "tessaloom-zip touch --date", "tessaloom-zip touch --date --no-sync",
            "tessaloom-zip list", "unzip -l", "tessaloom-zip test", "unzip -t"]
    print()
    print("== Scaling table: median / peak memory per archive ([n]: n runs only)")
    width = max(len(r) for r in rows) + 2
    print("   %-*s" % (width, "") + "".join("%19s" % fx.label for fx in fixtures))
    for r in rows:
        print("   %-*s" % (width, r) + "".join("%19s" % cell(per[fx.label].get(r)) for fx in fixtures))
    sys.stdout.flush()


def ratio_aim(text, slow, fast, need, fmt="%.0fx"):
    """An aim that slow's median be at least need times fast's; a failed
    command misses it."""
    if not (slow and fast and slow.ok and fast.ok):
        which = [t.label for t in (slow, fast) if t is not None and not t.ok]
        aim(text, False, "failed: " + ", ".join(which))
        return
    r = slow.median / fast.median
    aim(text, r >= need, fmt % r)


def run(build, work):
    tz = os.path.join(build, "tessaloom-zip")
    fixtures = make_fixtures(work)
    per = {}
    for fx in fixtures:
        per[fx.label] = one_archive(fx, work, tz)
    summary(fixtures, per)
    folder = add_folder(work, tz, fixtures[0])

    mid = per[fixtures[1].label]
    ratio_aim("remove last of 65,000 (--no-sync): at least 20x faster than zip -d", mid["zip -d last"],
              mid["tessaloom-zip remove last --no-sync"], 20, "%.2fx")
    ratio_aim("remove last of 65,000 (durable): faster than zip -d; sync", mid["zip -d last; sync"],
              mid["tessaloom-zip remove last"], 1.0 + 1e-9, "zip -d; sync takes %.2fx")
    for where, tools in folder.items():
        for ours, peer, text in ((tools[1], tools[2], "(--no-sync): within 2x zip -qr"),
                                 (tools[0], tools[3], "(durable): within 2x zip -qr; sync")):
            label = "add -r 20,000 files, %s %s" % (where, text)
            if ours.ok and peer.ok:
                r = ours.median / peer.median
                aim(label, r <= 2.0, "%.2fx %s" % (r, peer.label))
            else:
                aim(label, False, "failed: " + ", ".join(t.label for t in (ours, peer) if not t.ok))
    if fixtures[-1].slow:
        big = per[fixtures[-1].label]
        ratio_aim("remove last of %s (--no-sync): at least 200x faster than zip -d" % fixtures[-1].label,
                  big["zip -d last"], big["tessaloom-zip remove last --no-sync"], 200)
        ratio_aim("remove last of %s (durable): at least 200x faster than zip -d" % fixtures[-1].label,
                  big["zip -d last"], big["tessaloom-zip remove last"], 200)
    for fx in fixtures:
        os.unlink(fx.path)


if __name__ == "__main__":
    benchlib.LAUNCHER = os.path.join(os.path.abspath(sys.argv[1]), "bench", "launch_bench")
    run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    benchlib.print_aims()
