// The fuzz targets: each takes one input and checks its invariants with
// FZ_CHECK. `kTargets` names them for the replay test and fuzz_main.cc.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fz {

using TargetFn = int (*)(const uint8_t* data, size_t size);

int FuzzUtf8(const uint8_t* data, size_t size);
int FuzzKeys(const uint8_t* data, size_t size);
int FuzzLogLevel(const uint8_t* data, size_t size);
int FuzzIni(const uint8_t* data, size_t size);
int FuzzDrives(const uint8_t* data, size_t size);
int FuzzHex(const uint8_t* data, size_t size);
int FuzzZipReaders(const uint8_t* data, size_t size);
int FuzzZipEngine(const uint8_t* data, size_t size);
int FuzzZipRemove(const uint8_t* data, size_t size);
int FuzzZipAdd(const uint8_t* data, size_t size);
int FuzzZipRecover(const uint8_t* data, size_t size);
int FuzzZipWide(const uint8_t* data, size_t size);
int FuzzZipMeta(const uint8_t* data, size_t size);
int FuzzZipNames(const uint8_t* data, size_t size);
int FuzzZipInflate(const uint8_t* data, size_t size);

struct Target {
  const char* name;  // also the folder of its corpus: fuzz/corpus/<name>/
  TargetFn fn;
};

// clang-format off
inline constexpr Target kTargets[] = {
    {"utf8", FuzzUtf8},
    {"keys", FuzzKeys},
    {"loglevel", FuzzLogLevel},
    {"ini", FuzzIni},
    {"drives", FuzzDrives},
    {"hex", FuzzHex},
    {"zip_readers", FuzzZipReaders},
    {"zip_inflate", FuzzZipInflate},
    {"zip_engine", FuzzZipEngine},
    {"zip_remove", FuzzZipRemove},
    {"zip_add", FuzzZipAdd},
    {"zip_recover", FuzzZipRecover},
    {"zip_wide", FuzzZipWide},
    {"zip_meta", FuzzZipMeta},
    {"zip_names", FuzzZipNames},
};
// clang-format on

}  // namespace fz
