/*
 * Has the self-update refuse any download whose headers are not ELF.
 */
#include "update/executable_check.h"

namespace quastel {

ExecutableFormat hostExecutableFormat() { return ExecutableFormat::elf; }

}  // namespace quastel
