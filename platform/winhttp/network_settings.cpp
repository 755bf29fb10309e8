/*
 * Reads and changes the machine's network settings: host name mappings, the trusted certificate
 * bundle and the proxy. The values live in the machine profile, so changes go through
 * UpdateProfile and later reads see them there. Added certificates are gathered in a bundle file
 * under the machine root, and the trust_store setting says whether that file or the host's bundle
 * is in force.
 */
#include "platform/winhttp/network_settings.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "platform/machine/machine.h"

namespace glint::winhttp {
namespace {

// Relative to the machine root, and stored in the profile in that form; TrustStoreFile joins it to
// the root again.
constexpr const char* kOwnBundle = "network/trust.pem";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The CA bundle libcurl was built to use (the host's), found through a throw-away handle.
std::filesystem::path HostBundle() {
  std::filesystem::path bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (CURL* curl = curl_easy_init()) {
    char* path = nullptr;
    // The string belongs to the curl handle, so it is copied into `bundle` before the cleanup.
    if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr)
      bundle = path;
    curl_easy_cleanup(curl);
  }
  return bundle;
}

}  // namespace

// The same defaults are repeated as fallbacks in TrustStoreFile and MachineProxy; change them
// together.
std::vector<machine::ProfileSetting> NetworkDefaults() {
  return {
      {"network", "trust_store", "host"},
      {"network", "proxy", ""},
      {"network", "proxy_bypass", ""},
  };
}

bool SplitAddressPort(const std::string& text, std::string& address, int& port) {
  // Splitting at the last colon lets an address contain colons itself: "::1:443" gives "::1" and
  // 443.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return false;
  address = text.substr(0, colon);
  std::string digits = text.substr(colon + 1);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole rest must be digits: "80a", an empty port, 0 and 65536 are all refused. The outputs
  // may already be changed when the result is false.
  return error == std::errc() && end == digits.data() + digits.size() && port > 0 && port <= 65535;
}

std::optional<std::pair<std::string, int>> MappedHost(const std::string& name) {
  // Names are lower-cased here and in MapHost and UnmapHost, so lookups ignore case. A malformed
  // entry counts as no mapping.
  auto value = machine::Profile().Get("hosts", Lower(name));
  std::string address;
  int port = 0;
  if (!value || !SplitAddressPort(*value, address, port))
    return std::nullopt;
  return std::make_pair(address, port);
}

std::vector<std::pair<std::string, std::string>> HostMap() {
  return machine::Profile().Entries("hosts");
}

bool MapHost(const std::string& name, const std::string& address_port) {
  std::string address;
  int port = 0;
  if (name.empty() || !SplitAddressPort(address_port, address, port))
    return false;
  return machine::UpdateProfile({{"hosts", Lower(name), address_port}});
}

bool UnmapHost(const std::string& name) {
  // Checked first so that an unknown name reports false instead of a successful update.
  if (!machine::Profile().Get("hosts", Lower(name)))
    return false;
  // An empty optional as the value removes the entry.
  return machine::UpdateProfile({{"hosts", Lower(name), std::nullopt}});
}

std::optional<std::filesystem::path> TrustStoreFile() {
  std::string value = machine::ProfileString("network", "trust_store", "host");
  // No value means that the host's own bundle applies.
  if (value.empty() || value == "host")
    return std::nullopt;
  std::filesystem::path file = value;
  return file.is_absolute() ? file : machine::Root() / file;
}

bool AddTrustedCertificate(const std::string& pem) {
  // Looks only for the PEM header; the certificate itself is not parsed.
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return false;
  // Held over the whole read, append and write, so that two additions at once do not lose one.
  // ResetTrustStore takes the same lock.
  machine::MachineLock lock("trust");
  std::filesystem::path own = machine::Root() / kOwnBundle;
  std::string bundle;
  if (!machine::ReadHostFile(own, bundle)) {
    // Start from the host's bundle so that public hosts stay reachable; a host without one
    // starts empty.
    if (!machine::ReadHostFile(HostBundle(), bundle))
      bundle.clear();
  }
  // Keeps the previous END line and the new BEGIN line from running together.
  if (!bundle.empty() && bundle.back() != '\n')
    bundle += '\n';
  bundle += pem;
  if (bundle.back() != '\n')
    bundle += '\n';
  std::error_code ignored;
  std::filesystem::create_directories(own.parent_path(), ignored);
  // The file is written before the profile names it, so a failed write leaves the old trust
  // setting in force.
  if (!machine::WriteHostFileAtomically(own, bundle))
    return false;
  return machine::UpdateProfile({{"network", "trust_store", kOwnBundle}});
}

bool ResetTrustStore() {
  machine::MachineLock lock("trust");
  std::error_code ignored;
  // Without the removal, the next AddTrustedCertificate would continue from the old bundle instead
  // of the host's.
  std::filesystem::remove(machine::Root() / kOwnBundle, ignored);
  return machine::UpdateProfile({{"network", "trust_store", "host"}});
}

ProxySetting MachineProxy() {
  ProxySetting setting;
  setting.proxy = machine::ProfileString("network", "proxy", "");
  setting.bypass = machine::ProfileString("network", "proxy_bypass", "");
  // Turns a Windows-style list "a;b" into "a,b", the separator libcurl uses for its no-proxy list.
  std::replace(setting.bypass.begin(), setting.bypass.end(), ';', ',');
  return setting;
}

bool SetMachineProxy(const std::string& proxy, const std::string& bypass) {
  // Both values go in one update, so proxy and bypass list change together.
  return machine::UpdateProfile({{"network", "proxy", proxy}, {"network", "proxy_bypass", bypass}});
}

}  // namespace glint::winhttp
