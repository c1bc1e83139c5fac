#include "core/dll_search.h"

namespace quastel {

void restrictDllSearch() {}

}  // namespace quastel
