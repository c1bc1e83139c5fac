#include "app/no_window.h"

namespace quastel {

// The reason is in the log file; there is no way to show it without a window.
void showNoWindowMessage(const std::string&, std::function<void()> closed) { closed(); }

}  // namespace quastel
