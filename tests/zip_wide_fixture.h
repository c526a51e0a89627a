// Shared parts of the 64-bit edit tests: small archives packed record by
// record in the ZIP64 forms other writers use, the model of what an archive
// holds, and what the outside readers must agree on.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "modules/packer_zip/packer_zip.h"
#include "modules/packer_zip/zip_edit.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace zw {

constexpr int32_t kDate = 1664461858;  // 2022-09-29 14:30:58

inline void Put16(std::string* out, uint32_t v) {
  for (int i = 0; i < 2; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void Put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void Put64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

inline uint32_t Crc(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// How an entry's sizes and offset are recorded.
enum class Form {
  kPlain,         // 32-bit fields
  kSizes64,       // sizes saturated, in ZIP64 fields of both headers
  kOffset64,      // as kSizes64, and the central header's offset in its ZIP64 field too
  kDescriptor64,  // bit 3: the local header's ZIP64 field zero, a signed descriptor with 8-byte sizes
};

struct Member {
  std::string name;
  std::string data;
  bool deflated = false;
  Form form = Form::kPlain;
};

// The archive of the members, in order, with a ZIP64 end record and locator
// (its values small, the end record's saturated) when asked; its directory
// lists them in reverse when asked (the last local part's header first).
inline std::string Pack(const std::vector<Member>& members, bool zip64End, bool reversed = false) {
  std::string out;
  std::string directory;
  for (const Member& m : members) {
    const std::string packed = m.deflated ? ts::RawDeflate(m.data) : m.data;
    const uint32_t crc = Crc(m.data);
    const uint64_t offset = out.size();
    const bool wide = m.form != Form::kPlain;
    const uint16_t version = wide ? 45 : 20;
    const uint16_t flags = m.form == Form::kDescriptor64 ? 0x0008 : 0;
    const uint16_t method = m.deflated ? 8 : 0;
    std::string localExtra, centralExtra;
    if (wide) {
      const bool zero = m.form == Form::kDescriptor64;
      Put16(&localExtra, 0x0001);
      Put16(&localExtra, 16);
      Put64(&localExtra, zero ? 0 : m.data.size());
      Put64(&localExtra, zero ? 0 : packed.size());
      Put16(&centralExtra, 0x0001);
      Put16(&centralExtra, m.form == Form::kOffset64 ? 24 : 16);
      Put64(&centralExtra, m.data.size());
      Put64(&centralExtra, packed.size());
      if (m.form == Form::kOffset64) Put64(&centralExtra, offset);
    }
    Put32(&out, 0x04034B50);
    Put16(&out, version);
    Put16(&out, flags);
    Put16(&out, method);
    Put16(&out, 0x7000);  // 14:00:00
    Put16(&out, 0x553D);  // 2022-09-29
    Put32(&out, m.form == Form::kDescriptor64 ? 0 : crc);
    Put32(&out, wide ? 0xFFFFFFFF : static_cast<uint32_t>(packed.size()));
    Put32(&out, wide ? 0xFFFFFFFF : static_cast<uint32_t>(m.data.size()));
    Put16(&out, static_cast<uint32_t>(m.name.size()));
    Put16(&out, static_cast<uint32_t>(localExtra.size()));
    out += m.name + localExtra + packed;
    if (m.form == Form::kDescriptor64) {
      Put32(&out, 0x08074B50);
      Put32(&out, crc);
      Put64(&out, packed.size());
      Put64(&out, m.data.size());
    }
    const size_t header = directory.size();
    Put32(&directory, 0x02014B50);
    Put16(&directory, 0x0300 | version);
    Put16(&directory, version);
    Put16(&directory, flags);
    Put16(&directory, method);
    Put16(&directory, 0x7000);
    Put16(&directory, 0x553D);
    Put32(&directory, crc);
    Put32(&directory, wide ? 0xFFFFFFFF : static_cast<uint32_t>(packed.size()));
    Put32(&directory, wide ? 0xFFFFFFFF : static_cast<uint32_t>(m.data.size()));
    Put16(&directory, static_cast<uint32_t>(m.name.size()));
    Put16(&directory, static_cast<uint32_t>(centralExtra.size()));
    Put16(&directory, 0);
    Put16(&directory, 0);
    Put16(&directory, 0);
    Put32(&directory, 0100644u << 16);
    Put32(&directory, m.form == Form::kOffset64 ? 0xFFFFFFFF : static_cast<uint32_t>(offset));
    directory += m.name + centralExtra;
    if (reversed) directory = directory.substr(header) + directory.substr(0, header);
  }
  const uint64_t cdOffset = out.size();
  out += directory;
  const uint64_t count = members.size();
  if (zip64End) {
    const uint64_t at = out.size();
    Put32(&out, 0x06064B50);
    Put64(&out, 44);
    Put16(&out, 45);
    Put16(&out, 45);
    Put32(&out, 0);
    Put32(&out, 0);
    Put64(&out, count);
    Put64(&out, count);
    Put64(&out, directory.size());
    Put64(&out, cdOffset);
    Put32(&out, 0x07064B50);
    Put32(&out, 0);
    Put64(&out, at);
    Put32(&out, 1);
  }
  Put32(&out, 0x06054B50);
  Put16(&out, 0);
  Put16(&out, 0);
  Put16(&out, zip64End ? 0xFFFF : static_cast<uint32_t>(count));
  Put16(&out, zip64End ? 0xFFFF : static_cast<uint32_t>(count));
  Put32(&out, zip64End ? 0xFFFFFFFF : static_cast<uint32_t>(directory.size()));
  Put32(&out, zip64End ? 0xFFFFFFFF : static_cast<uint32_t>(cdOffset));
  Put16(&out, 0);
  return out;
}

// What an archive should hold: names and contents in directory order.
using Model = std::vector<std::pair<std::string, std::string>>;

inline Model ModelOf(const std::vector<Member>& members) {
  Model m;
  for (const Member& e : members) m.emplace_back(e.name, e.data);
  return m;
}

inline Model Removed(Model m, const std::vector<std::string>& names) {
  Model out;
  for (auto& e : m)
    if (std::find(names.begin(), names.end(), e.first) == names.end()) out.push_back(std::move(e));
  return out;
}

// The entry in the place of the first of its name, the others of that name gone; or behind the last.
inline Model Added(Model m, const std::string& name, const std::string& data) {
  Model out;
  bool placed = false;
  for (auto& e : m) {
    if (e.first != name) {
      out.push_back(std::move(e));
    } else if (!placed) {
      out.emplace_back(name, data);
      placed = true;
    }
  }
  if (!placed) out.emplace_back(name, data);
  return out;
}

inline std::string Listing(const Model& m) {
  std::string s;
  for (const auto& [name, data] : m) {
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", Crc(data));
    s += name + "\t" + std::to_string(data.size()) + "\t" + crc + "\n";
  }
  return s;
}

// Whether a ZIP64 locator stands in front of the end record (the archives here have no comment).
inline bool HasZip64End(const std::string& zip) {
  return zip.size() >= 42 && Get32(zip, zip.size() - 22 - 20) == 0x07064B50;
}

// The readers nobody here wrote agree that the archive holds `expected`.
inline void ExpectReadersAgree(const std::string& zip, const Model& expected) {
  const ts::CommandResult py = ts::Run(
      "python3 " + ts::Quote(ts::SourceDir() + "/tests/scripts/zip_read_all.py") + " " + ts::Quote(zip));
  EXPECT_EQ(0, py.exitCode) << py.out;
  EXPECT_EQ(Listing(expected), py.out);
  const ts::CommandResult unzip = ts::Run("unzip -tqq " + ts::Quote(zip));
  // An archive without entries is only a warning to unzip.
  const bool empty =
      expected.empty() && unzip.exitCode == 1 && unzip.out.find("zipfile is empty") != std::string::npos;
  EXPECT_TRUE(unzip.exitCode == 0 || empty) << "unzip: " << unzip.out;
  const ts::CommandResult sevenZip = ts::Run("7zz t -bso0 -bsp0 " + ts::Quote(zip));
  EXPECT_EQ(0, sevenZip.exitCode) << "7zz: " << sevenZip.out;
}

inline std::vector<ZipAddSource> Sources(
    const std::vector<std::pair<std::u16string, const std::string*>>& items) {
  std::vector<ZipAddSource> sources;
  for (const auto& [name, data] : items) {
    ZipAddSource s;
    s.Name = name;
    s.Memory = reinterpret_cast<const uint8_t*>(data->data());
    s.MemorySize = static_cast<int32_t>(data->size());
    s.FileDateTime = kDate;
    sources.push_back(s);
  }
  return sources;
}

const std::string kNew = ts::Noise(3333, 41);
const std::string kNewText(4100, 'n');
const std::string kSourceB = ts::Noise(1777, 42);
const std::string kSourceS(2900, 's');

inline std::vector<Member> Members(Form form) {
  return {
      {"a.txt", std::string(5000, 'a'), true, Form::kPlain}, {"b.bin", ts::Noise(2100, 1), false, form},
      {"dup.txt", std::string(1200, 'd'), true, form},       {"c.txt", std::string(3000, 'c'), true, form},
      {"dup.txt", std::string(800, 'e'), false, form},
  };
}

// The ZIP64 archive of Members(Form::kSizes64) whose third local header
// (c.txt's) has lost its signature: a removal of a.txt and c.txt must be
// refused whole, by the module and by the tool alike.
inline std::string PackWithDamagedThirdLocalHeader() {
  std::string bytes = Pack(Members(Form::kSizes64), true);
  size_t c = 0;
  for (int k = 0; k < 3; ++k) c = bytes.find(std::string("\x50\x4B\x03\x04", 4), c + 1);
  EXPECT_EQ("c.txt", bytes.substr(c + 30, 5));
  bytes[c] = 'X';
  return bytes;
}

}  // namespace zw
