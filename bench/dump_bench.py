"""The stream head dump against a shell pipeline and against its floor.

  dump_bench.py BUILD_DIR WORK_DIR

A demo disc in WORK_DIR: STREAMS stream files of 1 GiB each, sparse, each
with a head of 12288 real bytes: 64 source packets of 192 bytes (a 4-byte
arrival time, the 0x47 sync byte, the packet header), the first two PAT and
PMT padded with 0xFF as on a disc, the others carrying incompressible bytes
as compressed video does. Rows:
  tessaloom d: (drive D mapped by the INI beside a copy of the program,
  ENTER answered from standard input, console output to a file);
  a shell pipeline doing the same job: head -c 12288 per file into a folder,
  then bsdtar --format zip at deflate level 6;
  the floor: reading the heads alone (heads_bench), and reading them plus
  deflating each as the archive stores it (heads_bench --deflate).
One untimed run of each first: after it the heads come from the page cache.

Then the bytes the dump reads from the device per head, with a cold cache:
DEVICE_STREAMS streams of 1 MiB real bytes on an ext4 image mounted through a
loop device, mounted afresh (read-only) for every run with the caches
dropped, the device's read-ahead set with blockdev --setra (128 KB, a usual
setting for optical drives, and the loop device's own); the sectors read come
from /sys/block/<loop>/stat. Beside the dump, heads_bench reads the same
heads with plain reads (no advice to the kernel), as the dump did before it
asked for no read-ahead. This needs root and a free loop device; without
them the table says so and is left out.

  dump_bench.py BUILD_DIR WORK_DIR [device]   (device: only that table)
"""

import os
import random
import shutil
import subprocess
import sys
import zipfile

import benchlib
from benchlib import Tool, aim

STREAMS = int(os.environ.get("TL_BENCH_STREAMS", "2000"))
DEVICE_STREAMS = 200
DEVICE_STREAM_SIZE = 1 << 20
HEAD = 12288
PACKET = 192

PIPELINE = r"""
set -e
mkdir "$2"
for f in "$1"/*.m2ts; do head -c 12288 "$f" > "$2/${f##*/}"; done
cd "$2"
bsdtar --format zip --options zip:compression-level=6 -cf "$3" -- *.m2ts
"""


def stream_head(rng, index):
    head = bytearray()
    for p in range(HEAD // PACKET):
        arrival = (index * 1000003 + p * 1500) & 0x3FFFFFFF
        pid = (0x0000, 0x0100)[p] if p < 2 else 0x1011
        packet = bytearray(struct_be32(arrival)) + bytes([0x47, 0x40 | (pid >> 8), pid & 0xFF, 0x10 | (p & 15)])
        if p < 2:
            packet += bytes([0x00, 0x00 if p == 0 else 0x02, 0xB0, 0x0D]) + rng.randbytes(12)
            packet += b"\xff" * (PACKET - len(packet))
        else:
            packet += rng.randbytes(PACKET - len(packet))
        head += packet
    return bytes(head)


def struct_be32(v):
    return v.to_bytes(4, "big")


def make_disc(work):
    folder = os.path.join(work, "disc", "BDMV", "STREAM")
    os.makedirs(folder)
    rng = random.Random(2022)
    heads = {}
    for i in range(STREAMS):
        name = "%05d.m2ts" % i
        head = stream_head(rng, i)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(head)
            f.truncate(1 << 30)
        heads[name] = head
    return folder, heads


def run(build, work):
    folder, heads = make_disc(work)
    names = sorted(heads)

    program = os.path.join(work, "program")
    os.makedirs(program)
    exe = os.path.join(program, "tessaloom")
    shutil.copy2(os.path.join(build, "tessaloom"), exe)
    with open(exe + ".ini", "w") as f:
        f.write("[Drives]\nD = %s, cdrom\n" % os.path.join(work, "disc"))
    enter = os.path.join(work, "enter.txt")
    with open(enter, "w") as f:
        f.write("\n")
    console = os.path.join(work, "console.txt")

    def clean_program():
        for entry in os.listdir(program):
            path = os.path.join(program, entry)
            if entry == "log":
                shutil.rmtree(path)
            elif entry.endswith(".zip"):
                os.unlink(path)

    def check_dump():
        with open(console, "rb") as f:
            if not f.read().rstrip().endswith(b"Press ENTER to exit"):
                return "the console output does not end with the ENTER prompt"
        archives = [e for e in os.listdir(program) if e.endswith(".zip")]
        if len(archives) != 1:
            return "%d archives beside the program" % len(archives)
        with zipfile.ZipFile(os.path.join(program, archives[0])) as z:
            got = z.namelist()
            if got[:-1] != names or not got[-1].endswith("_tessaloom.txt"):
                return "members %d, expected %d heads and the log" % (len(got), len(names))
            for n in (names[0], names[-1]):
                if z.read(n) != heads[n]:
                    return n + " holds other bytes"
        return None

    out_dir = os.path.join(work, "heads")
    out_zip = os.path.join(work, "pipeline.zip")

    def clean_pipeline():
        shutil.rmtree(out_dir, ignore_errors=True)
        if os.path.exists(out_zip):
            os.unlink(out_zip)

    def check_pipeline():
        with zipfile.ZipFile(out_zip) as z:
            if z.namelist() != names:
                return "members %d, expected %d" % (len(z.namelist()), len(names))
            if z.read(names[-1]) != heads[names[-1]]:
                return names[-1] + " holds other bytes"
        return None

    reader = os.path.join(build, "bench", "heads_bench")
    stdout_reader = os.path.join(work, "reader.txt")

    def check_reader():
        with open(stdout_reader) as f:
            line = f.read()
        expected = "files %d  bytes read %d " % (STREAMS, STREAMS * HEAD)
        return None if line.startswith(expected) else "reported " + line.strip()

    tools = [
        Tool("tessaloom d:", [exe, "d:"], clean_program, check_dump, stdin=enter, stdout=console),
        Tool("shell: head -c + bsdtar", ["bash", "-c", PIPELINE, "pipeline", folder, out_dir, out_zip],
             clean_pipeline, check_pipeline),
        Tool("read heads (limit)", [reader, folder], None, check_reader, stdout=stdout_reader),
        Tool("read + deflate heads", [reader, folder, "--deflate"], None, check_reader, stdout=stdout_reader),
    ]
    benchlib.measure(tools, work, warmup=True)
    benchlib.print_table(
        "Dump of %d stream heads (%d sparse files of 1 GiB, heads in the page cache)" % (STREAMS, STREAMS),
        tools, tools[0])
    clean_program()
    clean_pipeline()
    shutil.rmtree(os.path.join(work, "disc"))
    shutil.rmtree(program)

    t, pipe, limit, deflate = tools
    r = t.median / limit.median
    aim("dump: within 1.5x the limit of reading the heads", r <= 1.5, "%.2fx the limit" % r)
    benchlib.note("the dump takes %.2fx reading + deflating the heads (the archive's deflate level 6 is no choice)"
                  % (t.median / deflate.median))
    r = pipe.median / t.median
    aim("dump: faster than the shell pipeline", r > 1.0, "the pipeline takes %.2fx" % r)

    device_reads(build, work)


def sh(*argv):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout.strip()


def sectors_read(device):
    with open("/sys/block/%s/stat" % os.path.basename(device)) as f:
        return int(f.read().split()[2])


def drop_caches():
    """True when the kernel's caches could be dropped (root outside a
    locked-down container); the fresh mount makes the file system's own
    cache cold either way."""
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def device_reads(build, work):
    """Bytes read from the device per head, cold cache, loop-mounted ext4."""
    title = "Dump reads from the device: bytes per head of %d (cold cache, %d streams of 1 MiB on a loop-mounted ext4)" % (
        HEAD, DEVICE_STREAMS)
    if os.geteuid() != 0 or not os.path.exists("/dev/loop-control") or not shutil.which("losetup"):
        print()
        print("== " + title)
        print("   not measured: needs root, a loop device, losetup and mkfs.ext4")
        return
    image = os.path.join(work, "device.img")
    mount = os.path.join(work, "device")
    os.makedirs(mount)
    with open(image, "wb") as f:
        f.truncate(DEVICE_STREAMS * DEVICE_STREAM_SIZE + (64 << 20))
    sh("mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image)
    try:
        device = sh("losetup", "-f", "--show", image)
    except subprocess.CalledProcessError as e:
        print()
        print("== " + title)
        print("   not measured: no loop device (%s)" % e.stderr.strip())
        os.unlink(image)
        os.rmdir(mount)
        return
    program = os.path.join(work, "device-program")
    try:
        sh("mount", device, mount)
        folder = os.path.join(mount, "BDMV", "STREAM")
        os.makedirs(folder)
        rng = random.Random(12)
        for i in range(DEVICE_STREAMS):
            with open(os.path.join(folder, "%05d.m2ts" % i), "wb") as f:
                f.write(stream_head(rng, i) + rng.randbytes(DEVICE_STREAM_SIZE - HEAD))
        sh("umount", mount)

        os.makedirs(program)
        exe = os.path.join(program, "tessaloom")
        shutil.copy2(os.path.join(build, "tessaloom"), exe)
        with open(exe + ".ini", "w") as f:
            f.write("[Drives]\nD = %s, cdrom\n" % mount)
        reader = os.path.join(build, "bench", "heads_bench")
        rows = [("tessaloom d: (no read-ahead asked for)", [exe, "d:"]),
                ("plain reads of the heads (heads_bench)", [reader, folder])]
        own = int(sh("blockdev", "--getra", device))
        settings = [256, own] if own != 256 else [256]
        dropped = True
        results = {}
        for ra in settings:
            for label, argv in rows:
                runs = []
                for _ in range(3):
                    sh("blockdev", "--setra", str(ra), device)
                    sh("mount", "-o", "ro,noatime", device, mount)
                    dropped = drop_caches() and dropped
                    before = sectors_read(device)
                    with open(os.devnull, "wb") as out:
                        done = subprocess.run(argv, cwd=program, input=b"\n", stdout=out, stderr=out)
                    after = sectors_read(device)
                    sh("umount", mount)
                    if done.returncode != 0:
                        raise benchlib.Failure("%s: exit code %d" % (label, done.returncode))
                    runs.append((after - before) * 512 / DEVICE_STREAMS)
                    for entry in os.listdir(program):
                        if entry == "log":
                            shutil.rmtree(os.path.join(program, entry))
                        elif entry.endswith(".zip"):
                            os.unlink(os.path.join(program, entry))
                results[(ra, label)] = sorted(runs)[len(runs) // 2]
        print()
        print("== " + title)
        print("   median of 3 runs; caches %s before each run" % ("dropped" if dropped else "NOT dropped (no right to), file system mounted afresh"))
        width = max(len(label) for label, _ in rows) + 2
        print("   %-*s %s" % (width, "read-ahead", "".join("%14s" % ("%d KB" % (ra // 2)) for ra in settings)))
        for label, _ in rows:
            print("   %-*s %s" % (width, label, "".join("%14.0f" % results[(ra, label)] for ra in settings)))
        sys.stdout.flush()
        for ra in settings:
            r = results[(ra, rows[0][0])] / HEAD
            aim("dump: device bytes per head within 1.1x the head (read-ahead %d KB)" % (ra // 2), r <= 1.1,
                "%.0f bytes, %.3fx" % (results[(ra, rows[0][0])], r))
    finally:
        subprocess.run(["umount", mount], stderr=subprocess.DEVNULL)
        subprocess.run(["losetup", "-d", device])
        os.unlink(image)
        os.rmdir(mount)
        shutil.rmtree(program, ignore_errors=True)


if __name__ == "__main__":
    benchlib.LAUNCHER = os.path.join(os.path.abspath(sys.argv[1]), "bench", "launch_bench")
    build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    try:
        if sys.argv[3:] == ["device"]:
            device_reads(build, work)
        else:
            run(build, work)
    except benchlib.Failure as e:
        sys.exit("dump benchmark failed: %s" % e)
