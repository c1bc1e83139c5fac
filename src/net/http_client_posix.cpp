/*
 * Leaves libcurl's default TLS options for the OpenSSL build.
 */
#include "net/http_client_platform.h"

namespace quastel::detail {

// Zero sets no CURLSSLOPT bit.
long platformSslOptions() { return 0; }

}  // namespace quastel::detail
