#include "core/log.h"

namespace quastel::log {

void prepareStandardStreams() {}

}  // namespace quastel::log
