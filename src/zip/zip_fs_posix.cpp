/*
 * Gives the POSIX answers: the core count comes from the system, and entry names pass unrestricted
 * and unchanged.
 */
#include <sched.h>
#include <unistd.h>

#include <zip.h>

#include "core/paths.h"
#include "zip/zip_fs.h"

namespace quastel::zipfs {

unsigned availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // Reached, for example, when the kernel's CPU mask is larger than cpu_set_t; an error's -1 ends
  // as 1.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

zip_source_t* fileSource(const fs::path& archive, zip_error_t* error) {
  // Start 0 and length -1 cover the whole file.
  return zip_source_file_create(archive.c_str(), 0, -1, error);
}

bool nameElementAllowed(std::string_view) { return true; }
bool backslashIsSeparator() { return false; }
bool shortNamesAlias() { return false; }
// Bytes decide, so "A" and "a" stay two files.
std::string pathKey(std::string_view relativeUtf8) { return std::string(relativeUtf8); }

}  // namespace quastel::zipfs
