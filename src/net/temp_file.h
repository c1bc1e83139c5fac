// A new file with a random name in the system's temporary folder, created
// exclusively so that an existing file (or a link planted by someone else)
// is never taken over, and readable by its owner only.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace quastel {

struct TempFile {
  std::filesystem::path path;
  std::FILE* file = nullptr;  // open for reading and writing, unbuffered
};

// "<prefix><random><suffix>" in the temporary folder.
Result<TempFile> createTempFile(std::string_view prefix, std::string_view suffix);

}  // namespace quastel
