// The machine's trust bundle, parsed once per change of its file and shared by every request.
// libcurl would parse the whole bundle (the host's roots and any added test CA, well over a
// hundred certificates) for each connection, which costs more CPU than the TLS of a body of
// many megabytes.
#pragma once

#include <openssl/types.h>

#include <filesystem>

namespace glint::winhttp {

// The parsed store of `bundle` with a reference for the caller (X509_STORE_free it), or
// nullptr when the file cannot be read or holds no certificate. The store is parsed again once
// the file's identity, size or modification time changes.
[[nodiscard]] X509_STORE* AcquireTrustStore(const std::filesystem::path& bundle);

}  // namespace glint::winhttp
