/*
 * Opens a zip archive read-only in two steps, first a libzip source for the path and then the
 * archive on that source, with a failure in either one reported in the same form.
 */
#include "install/install_fs.h"

#include <zip.h>

#include "core/format.h"
#include "core/paths.h"

namespace quastel::installfs {

namespace {

Error openError(const fs::path& archive, zip_error_t& error) {
  // Formatted before the fini, which releases storage the libzip message may point into.
  Error e(sformat("open %s: %s", archive, zip_error_strerror(&error)));
  zip_error_fini(&error);
  return e;
}

}  // namespace

Result<zip_t*> openArchive(zip_source_t* source, const fs::path& archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!za) {
    zip_source_free(source);
    return openError(archive, error);
  }
  zip_error_fini(&error);
  return za;
}

Result<zip_t*> openArchive(const fs::path& archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = fileSource(archive, &error);
  if (!source) return openError(archive, error);
  zip_error_fini(&error);
  return openArchive(source, archive);
}

}  // namespace quastel::installfs
