// host, trust and proxy: the machine's network settings (host map, trust store, WinHTTP proxy).
#include <iostream>

#include "platform/machine/machine.h"
#include "platform/winhttp/network_settings.h"
#include "tools/machine/commands.h"

namespace glint::tools {
namespace {

int HostCommand(const Args& args) {
  if (args.empty() || (args[0] == "list" && args.size() == 1)) {
    for (const auto& [name, target] : winhttp::HostMap())
      std::cout << name << " " << target << "\n";
    return 0;
  }
  if (args[0] == "add" && args.size() == 3) {
    if (!winhttp::MapHost(args[1], args[2]))
      return UsageError("host add NAME ADDRESS:PORT (port 1-65535)");
    return 0;
  }
  if (args[0] == "remove" && args.size() == 2) {
    if (!winhttp::UnmapHost(args[1])) {
      std::cerr << "glint-machine: " << args[1] << " is not in the host map\n";
      return 1;
    }
    return 0;
  }
  return UsageError("usage: host [list] | add NAME ADDRESS:PORT | remove NAME");
}

int TrustCommand(const Args& args) {
  if (args.empty() || (args[0] == "show" && args.size() == 1)) {
    auto file = winhttp::TrustStoreFile();
    std::cout << (file ? file->string() : std::string("host")) << "\n";
    return 0;
  }
  if (args[0] == "add" && args.size() == 2) {
    std::string pem;
    if (!machine::ReadHostFile(args[1], pem)) {
      std::cerr << "glint-machine: cannot read " << args[1] << "\n";
      return 1;
    }
    if (!winhttp::AddTrustedCertificate(pem)) {
      std::cerr << "glint-machine: " << args[1] << " holds no PEM certificate\n";
      return 1;
    }
    return 0;
  }
  if (args[0] == "reset" && args.size() == 1)
    return winhttp::ResetTrustStore() ? 0 : 1;
  return UsageError("usage: trust [show] | add PEM-FILE | reset");
}

int ProxyCommand(const Args& args) {
  if (args.empty() || (args[0] == "show" && args.size() == 1)) {
    auto proxy = winhttp::MachineProxy();
    std::cout << (proxy.proxy.empty() ? std::string("direct") : proxy.proxy);
    if (!proxy.bypass.empty())
      std::cout << " bypass " << proxy.bypass;
    std::cout << "\n";
    return 0;
  }
  if (args[0] == "set" && (args.size() == 2 || args.size() == 3))
    return winhttp::SetMachineProxy(args[1], args.size() == 3 ? args[2] : "") ? 0 : 1;
  if (args[0] == "clear" && args.size() == 1)
    return winhttp::SetMachineProxy("", "") ? 0 : 1;
  return UsageError("usage: proxy [show] | set HOST:PORT [BYPASS-LIST] | clear");
}

const bool registered = [] {
  RegisterCommand("host",
                  {"host [list] | add NAME ADDRESS:PORT | remove NAME",
                   "send a host name's HTTPS port to another address (test hosts)", HostCommand});
  RegisterCommand("trust", {"trust [show] | add PEM-FILE | reset",
                            "add a CA certificate to the machine's trust store, or go back to "
                            "the host's bundle",
                            TrustCommand});
  RegisterCommand("proxy", {"proxy [show] | set HOST:PORT [BYPASS-LIST] | clear",
                            "the machine-wide WinHTTP proxy", ProxyCommand});
  return true;
}();

}  // namespace
}  // namespace glint::tools
