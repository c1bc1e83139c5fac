// The few TLS settings that differ between the Windows (Schannel) and the
// Linux (OpenSSL) builds of libcurl.
#pragma once

namespace quastel::detail {

// Bits for CURLOPT_SSL_OPTIONS.
long platformSslOptions();

}  // namespace quastel::detail
