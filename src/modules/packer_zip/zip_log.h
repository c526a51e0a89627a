// Logging shorthands of the ZIP module's own units; not part of its interface.
// Every message of the module goes to the log under "packer_zip"; the region
// primitives, readers, removal and entry copy speak at level 3 unless a
// message asks for another, the engine and the adding pass their level.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "modules/common_log/common_log.h"
#include "platform/text.h"

namespace packer_zip_internal {

inline constexpr char16_t kModule[] = u"packer_zip";
inline constexpr int32_t kLevel = 3;

inline void Log(std::u16string_view location, std::u16string_view message, int32_t level = kLevel) {
  CMLOG_Log(kModule, location, message, level);
}

template <class Build>
void LogLazy(std::u16string_view location, int32_t level, Build&& build) {
  CMLOG_LogLazy(kModule, location, level, std::forward<Build>(build));
}

template <class Build>
void LogLazy(std::u16string_view location, Build&& build) {
  CMLOG_LogLazy(kModule, location, kLevel, std::forward<Build>(build));
}

inline std::u16string Dec(int64_t value) { return TextFromInt(value); }

}  // namespace packer_zip_internal
