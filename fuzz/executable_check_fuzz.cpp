// The self-update's look at the start of a downloaded file: any bytes must
// give an answer without reading past them, and a "yes" must mean the
// format's signature is really there; so for the size its headers place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/executable_check.h"

using namespace quastel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  if (head.size() > executableHeadBytes) head = head.substr(0, executableHeadBytes);
  if (startsLikeExecutable(head, ExecutableFormat::pe)) {
    uint32_t offset = 0;
    for (int i = 3; i >= 0; --i) offset = (offset << 8) | static_cast<unsigned char>(head[0x3C + i]);
    if (!head.starts_with("MZ") || head.substr(offset, 4) != std::string_view("PE\0\0", 4))
      std::abort();
  }
  if (startsLikeExecutable(head, ExecutableFormat::elf) && !head.starts_with("\x7F" "ELF"))
    std::abort();
  // The headers' reading stays within the head (the sanitizers watch it),
  // and judges only what starts like the format.
  for (ExecutableFormat f : {ExecutableFormat::pe, ExecutableFormat::elf})
    if (describedFileSize(head, f) && !startsLikeExecutable(head, f)) std::abort();
  return 0;
}
