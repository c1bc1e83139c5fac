// Just enough URL parsing to read the path of a script reference: the link's
// PlaceLauncher test looks at the path alone, and must agree with the HTTP
// side about what is a URL at all. Relative references and bare paths are
// URLs here too; control characters, malformed percent escapes, bad ports and
// characters that no host may hold are not.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quastel {

// The path component of `ref` with its percent escapes decoded. Empty for
// references without a path, and for opaque ones such as "mailto:x".
Result<std::string> urlPath(std::string_view ref);

}  // namespace quastel
