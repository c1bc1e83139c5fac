#include "update/executable_check.h"

#include <algorithm>
#include <cstdint>

namespace quastel {

namespace {

// Little-endian fields of the head; reads past its end are refused by the
// callers' bounds checks first.
uint64_t field(std::string_view head, uint64_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(head[at + static_cast<uint64_t>(i)]);
  return v;
}

}  // namespace

bool startsLikeExecutable(std::string_view head, ExecutableFormat format) {
  if (format == ExecutableFormat::elf) return head.starts_with("\x7F" "ELF");
  // DOS stub: "MZ", and at 0x3C the offset of the PE header (after the stub).
  if (!head.starts_with("MZ") || head.size() < 0x40) return false;
  const uint64_t offset = field(head, 0x3C, 4);
  if (offset < 0x40 || offset > head.size() - 4) return false;
  return head.substr(offset, 4) == std::string_view("PE\0\0", 4);
}

namespace {

// a + b, or the largest value where that would wrap.
uint64_t sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t product(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

std::optional<uint64_t> peSize(std::string_view head) {
  const uint64_t pe = field(head, 0x3C, 4);  // startsLikeExecutable: "PE\0\0" lies there
  const uint64_t coff = pe + 4, optional = coff + 20;
  if (optional > head.size()) return std::nullopt;
  const uint64_t sections = field(head, coff + 2, 2), optionalSize = field(head, coff + 16, 2);
  const uint64_t table = optional + optionalSize, tableEnd = table + sections * 40;
  if (tableEnd > head.size()) return std::nullopt;
  uint64_t end = tableEnd;
  // The COFF symbol table that MinGW's linker leaves in an unstripped image,
  // after the sections: 18 bytes a symbol.
  if (const uint64_t symbols = field(head, coff + 8, 4); symbols != 0)
    end = std::max(end, symbols + field(head, coff + 12, 4) * 18);
  for (uint64_t i = 0; i < sections; ++i) {
    const uint64_t raw = field(head, table + i * 40 + 16, 4), at = field(head, table + i * 40 + 20, 4);
    if (raw != 0) end = std::max(end, at + raw);
  }
  // The certificate table: the fifth data directory, whose first field is
  // a file offset (not an address, as the others').
  if (optionalSize >= 2) {
    const uint64_t magic = field(head, optional, 2);
    const uint64_t counts = magic == 0x20B ? 108 : magic == 0x10B ? 92 : 0;
    if (counts != 0 && optionalSize >= counts + 4 && field(head, optional + counts, 4) > 4 &&
        optionalSize >= counts + 4 + 5 * 8) {
      const uint64_t entry = optional + counts + 4 + 4 * 8;
      const uint64_t at = field(head, entry, 4), size = field(head, entry + 4, 4);
      if (size != 0) end = std::max(end, at + size);
    }
  }
  return end;
}

std::optional<uint64_t> elfSize(std::string_view head) {
  if (head.size() < 6 || head[5] != 1) return std::nullopt;  // little-endian
  const bool wide = head[4] == 2;
  if (!wide && head[4] != 1) return std::nullopt;
  const uint64_t headerSize = wide ? 64 : 52;
  if (head.size() < headerSize) return std::nullopt;
  const uint64_t phoff = wide ? field(head, 0x20, 8) : field(head, 0x1C, 4);
  const uint64_t shoff = wide ? field(head, 0x28, 8) : field(head, 0x20, 4);
  const uint64_t at = wide ? 0x36 : 0x2A;
  const uint64_t phentsize = field(head, at, 2), phnum = field(head, at + 2, 2);
  const uint64_t shentsize = field(head, at + 4, 2), shnum = field(head, at + 6, 2);
  uint64_t end = headerSize;
  if (phnum != 0) {
    const uint64_t entry = wide ? 56 : 32;
    if (phentsize < entry || phoff > head.size() || phnum * phentsize > head.size() - phoff) return std::nullopt;
    end = std::max(end, phoff + phnum * phentsize);
    for (uint64_t i = 0; i < phnum; ++i) {
      const uint64_t p = phoff + i * phentsize;
      const uint64_t offset = wide ? field(head, p + 8, 8) : field(head, p + 4, 4);
      const uint64_t filesz = wide ? field(head, p + 0x20, 8) : field(head, p + 0x10, 4);
      end = std::max(end, sum(offset, filesz));
    }
  }
  if (shnum != 0) end = std::max(end, sum(shoff, product(shnum, shentsize)));
  return end;
}

}  // namespace

std::optional<uint64_t> describedFileSize(std::string_view head, ExecutableFormat format) {
  if (!startsLikeExecutable(head, format)) return std::nullopt;
  return format == ExecutableFormat::pe ? peSize(head) : elfSize(head);
}

std::string_view executableFormatName(ExecutableFormat format) {
  return format == ExecutableFormat::pe ? "a Windows executable" : "a Linux executable";
}

}  // namespace quastel
