#!/usr/bin/env bash
# Builds both tools and runs tessaloom on a small demo disc, then shows the
# archive it wrote with tessaloom-zip.
#
# The disc is a folder with BDMV/STREAM/ holding a few synthetic stream files
# (192-byte transport packets: 4-byte time stamp, 0x47 sync byte, 187 bytes).
# A copy of the executable beside an INI file that maps the folder as the
# optical drive D runs with the argument d:, answered with ENTER, and leaves
# its archive and its log in the demo folder.
set -euo pipefail
cd "$(dirname "$0")/.."

# TL_BUILD_DIR picks another build folder than build/.
build="${TL_BUILD_DIR:-build}"

scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tessaloom tessaloom-zip

demo="$(cd "$build" && pwd)/demo"
rm -rf "$demo"
mkdir -p "$demo/disc/BDMV/STREAM"

# name and number of packets: a long stream, one of exactly one head, a short one, an empty one
python3 - "$demo/disc/BDMV/STREAM" <<'PY'
import os, random, sys
folder = sys.argv[1]
rng = random.Random(2022)
for name, packets in (("00000.m2ts", 500), ("00001.m2ts", 64), ("00002.m2ts", 3), ("00003.m2ts", 0)):
    with open(os.path.join(folder, name), "wb") as f:
        for p in range(packets):
            f.write((p * 1800).to_bytes(4, "big") + b"\x47" + rng.randbytes(187))
PY

cp "$build/tessaloom" "$demo/tessaloom"
cat >"$demo/tessaloom.ini" <<EOF
[Drives]
D = $demo/disc, cdrom
EOF

echo "Demo disc: $demo/disc (drive D)"
ls -l "$demo/disc/BDMV/STREAM"
echo
echo "Running: $demo/tessaloom d:   (answered with ENTER)"
echo
(cd "$demo" && printf '\n' | ./tessaloom d:)
echo

archive=$(ls -t "$demo"/*.zip | head -n 1)
log=$(ls -t "$demo"/log/*.txt | head -n 1)
echo "Archive: $archive"
"$build/tessaloom-zip" list -l "$archive"
"$build/tessaloom-zip" test "$archive"
echo
echo "Log:     $log"
