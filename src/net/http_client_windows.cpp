#include <curl/curl.h>

#include "net/http_client_platform.h"

namespace quastel::detail {

// With a CA of our own Schannel asks Windows about revocation, and a private
// CA publishes no revocation list: missing or offline revocation data must
// not fail the request (a certificate that is known to be revoked still does).
long platformSslOptions() { return CURLSSLOPT_REVOKE_BEST_EFFORT; }

}  // namespace quastel::detail
