// The machine's network settings, kept in the profile:
//
//   [hosts]    NAME = ADDRESS:PORT   a host name's HTTPS port goes to this address and port
//                                    (test hosts on loopback); other names resolve normally
//   [network]  trust_store = host | FILE   the CA bundle that server certificates are checked
//                                    against: the host's bundle, or a file below the machine
//                                    folder (relative path) or anywhere (absolute path)
//              proxy = HOST:PORT     the machine-wide WinHTTP proxy (empty: direct)
//              proxy_bypass = LIST   names that go direct, separated by ";" or ","
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine/machine.h"

namespace glint::winhttp {

// The machine defaults that setup writes: the host's trust store, no proxy, no mapped hosts.
std::vector<machine::ProfileSetting> NetworkDefaults();

// Host map. Names are compared without case; ADDRESS:PORT must name a numeric IPv4 address or
// "localhost" and a port.
std::optional<std::pair<std::string, int>> MappedHost(const std::string& name);
std::vector<std::pair<std::string, std::string>> HostMap();
[[nodiscard]] bool MapHost(const std::string& name, const std::string& address_port);
[[nodiscard]] bool UnmapHost(const std::string& name);

// Trust store. Empty result: the host's own bundle.
std::optional<std::filesystem::path> TrustStoreFile();
// Adds a PEM certificate to the machine's own bundle ("network/trust.pem" in the machine
// folder), starting it from the host's bundle the first time, and selects it.
[[nodiscard]] bool AddTrustedCertificate(const std::string& pem);
// Back to the host's bundle; the machine's own bundle is removed.
[[nodiscard]] bool ResetTrustStore();

struct ProxySetting {
  std::string proxy;   // HOST:PORT, empty for direct connections
  std::string bypass;  // curl's form: comma separated names
};
ProxySetting MachineProxy();
[[nodiscard]] bool SetMachineProxy(const std::string& proxy, const std::string& bypass);

// "a.b:443" style splitting shared with the machine tool; false when the port is missing or
// not a number in 1..65535.
bool SplitAddressPort(const std::string& text, std::string& address, int& port);

}  // namespace glint::winhttp
