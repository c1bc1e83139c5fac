// Whether downloaded bytes can be an executable of this platform at all: the
// self-update replaces the running program only with a file that starts like
// one (a PE image on Windows, ELF elsewhere), so an empty body, an HTML error
// page or the other platform's program never takes its place.
#pragma once

#include <cstddef>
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

// "a Windows executable" / "a Linux executable", for error texts.
std::string_view executableFormatName(ExecutableFormat format);

}  // namespace quastel
