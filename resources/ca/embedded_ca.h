// The CA certificate built into the update service: every download must be signed under it.
// A packager passes the real one to the build (GLINT_CA_CERT_DER); otherwise the build makes a
// development CA and keeps its key in the build folder (dev-ca/), never in the sources.
#pragma once

#include <cstddef>

// The certificate in DER (X.509 v3, self-signed, RSA 2048, sha256WithRSAEncryption).
const unsigned char* EmbeddedCaCertificate();
std::size_t EmbeddedCaCertificateSize();
