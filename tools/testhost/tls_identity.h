// The test host's TLS identity: a test CA (made once per folder and reused) and a server
// certificate it issues at every start for the host names the host answers as. Keys are EC
// P-256, made at run time; nothing is ever committed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace glint::testhost {

struct TlsFiles {
  std::filesystem::path ca_certificate;  // PEM, for the machine's trust store
  std::filesystem::path server_certificate;
  std::filesystem::path server_key;
};

// Creates or reuses "ca.pem"/"ca.key" in `folder` and writes a fresh "server.pem"/"server.key"
// valid for `names`, "localhost" and 127.0.0.1. False with a message on failure.
bool PrepareTlsFiles(const std::filesystem::path& folder,
                     const std::vector<std::string>& names,
                     TlsFiles& files,
                     std::string& message);

}  // namespace glint::testhost
