// Linux has no Apps & features: the uninstaller beside the copy is all.
#include "desktop/uninstall_entry.h"

namespace quastel::windowsprotocol {

Status writeUninstallEntry(const std::filesystem::path&, std::string_view) { return {}; }

}  // namespace quastel::windowsprotocol
