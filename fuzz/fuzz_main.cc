// The libFuzzer entry of one target; TL_FUZZ_ENTRY names its function.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "targets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fz::TL_FUZZ_ENTRY(data, size);
}
