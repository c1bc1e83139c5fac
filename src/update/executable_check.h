// Whether downloaded bytes can be an executable of this platform at all: the
// self-update replaces the running program only with a file that starts like
// one (a PE image on Windows, ELF elsewhere), so an empty body, an HTML error
// page or the other platform's program never takes its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quastel {

enum class ExecutableFormat { pe, elf };

// The format the running program has.
ExecutableFormat hostExecutableFormat();

// How much of the start of a file the check looks at, at most.
inline constexpr size_t executableHeadBytes = 4096;

// True when `head`, the first bytes of a file (up to executableHeadBytes),
// starts like an executable of that format: for PE the "MZ" stub whose
// header offset points at a "PE\0\0" signature within the head, for ELF the
// ELF magic.
bool startsLikeExecutable(std::string_view head, ExecutableFormat format);

// The size a file that starts with `head` (one that startsLikeExecutable)
// has at least when whole: the end of the last thing its headers place in
// the file. For PE the headers, the sections' raw data, the COFF symbols
// (of an unstripped MinGW image) and the certificate table (the
// Authenticode signature, at the file's end); for ELF the
// program headers with what they load and the section header table (at the
// file's end). So a download cut short behind a length that agrees with it
// (a proxy's or a cache's truncated copy) never passes for the program.
// Nothing when the header tables do not lie within the head, as they do in
// every executable the linkers make, or are not of the x86 forms (ELF is
// read little-endian).
std::optional<uint64_t> describedFileSize(std::string_view head, ExecutableFormat format);

// "a Windows executable" / "a Linux executable", for error texts.
std::string_view executableFormatName(ExecutableFormat format);

}  // namespace quastel
