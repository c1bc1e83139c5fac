#include "update/executable_check.h"

#include <cstdint>

namespace quastel {

bool startsLikeExecutable(std::string_view head, ExecutableFormat format) {
  if (format == ExecutableFormat::elf) return head.starts_with("\x7F" "ELF");
  // DOS stub: "MZ", and at 0x3C the offset of the PE header (after the stub).
  if (!head.starts_with("MZ") || head.size() < 0x40) return false;
  uint32_t offset = 0;
  for (int i = 3; i >= 0; --i) offset = (offset << 8) | static_cast<unsigned char>(head[0x3C + i]);
  if (offset < 0x40 || offset > head.size() - 4) return false;
  return head.substr(offset, 4) == std::string_view("PE\0\0", 4);
}

std::string_view executableFormatName(ExecutableFormat format) {
  return format == ExecutableFormat::pe ? "a Windows executable" : "a Linux executable";
}

}  // namespace quastel
