// host, trust and proxy: the machine's network settings (host map, trust store, WinHTTP proxy).
#include <iostream>
#include <memory>

#include "platform/machine/machine.h"
#include "platform/machine/profile_check.h"
#include "platform/winhttp/network_settings.h"
#include "tools/machine/commands.h"

namespace glint::tools {
namespace {

// Builds the host, trust and proxy commands, whose handlers read or change settings through the
// winhttp functions and end with 0 or the result of Failure. Each command run without a subcommand
// uses the same handler as its list or show subcommand. Option text lands in shared strings while
// the command line is parsed, and the handlers read it later, when they run. ADDRESS:PORT
// arguments first pass the validator here, where an empty result from CheckProfileValue accepts
// the text and any other result is the error shown.
CLI::Validator AddressPort() {
  return CLI::Validator(
      [](std::string& value) { return machine::CheckProfileValue("hosts", "", value); },
      "ADDRESS:PORT");
}

int ListHosts() {
  for (const auto& [name, target] : winhttp::HostMap())
    std::cout << name << " " << target << "\n";
  return 0;
}

void AddHost(CommandSet& set) {
  auto* host =
      set.Add(&set.app(), "host", "send a host name's HTTPS port to another address (test hosts)");
  set.Handle(host, ListHosts);
  set.Handle(set.Add(host, "list", "the host map"), ListHosts);
  // The options write through references and the handler runs after AddHost has returned, so the
  // strings are shared: the copy of the pointer in each lambda keeps them alive.
  auto name = std::make_shared<std::string>();
  auto target = std::make_shared<std::string>();
  auto* add = set.Add(host, "add", "map NAME to ADDRESS:PORT");
  add->add_option("NAME", *name)->required();
  add->add_option("TARGET", *target, "ADDRESS:PORT, port 1-65535")
      ->required()
      ->check(AddressPort());
  set.Handle(add, [=] {
    return winhttp::MapHost(*name, *target) ? 0 : Failure("cannot write machine.ini");
  });
  auto* remove = set.Add(host, "remove", "remove NAME from the map");
  remove->add_option("NAME", *name)->required();
  set.Handle(remove, [=] {
    return winhttp::UnmapHost(*name) ? 0 : Failure(*name + " is not in the host map");
  });
}

int ShowTrust() {
  auto file = winhttp::TrustStoreFile();
  // No file means the host's own bundle is in use, printed as the word "host".
  std::cout << (file ? file->string() : std::string("host")) << "\n";
  return 0;
}

void AddTrust(CommandSet& set) {
  auto* trust = set.Add(&set.app(), "trust",
                        "add a CA certificate to the machine's trust store, or go back to the "
                        "host's bundle");
  set.Handle(trust, ShowTrust);
  set.Handle(set.Add(trust, "show", "the trust store in use"), ShowTrust);
  auto file = std::make_shared<std::string>();
  auto* add = set.Add(trust, "add", "trust the CA certificate of a PEM file");
  add->add_option("PEM-FILE", *file)->required()->check(cli::ReadableFile());
  set.Handle(add, [=] {
    std::string pem;
    // The ReadableFile check ran during parsing; the read can still fail here and gets its own
    // message, apart from a file that reads well but holds no certificate.
    if (!machine::ReadHostFile(*file, pem))
      return Failure("cannot read " + *file);
    if (!winhttp::AddTrustedCertificate(pem))
      return Failure(*file + " holds no PEM certificate");
    return 0;
  });
  set.Handle(set.Add(trust, "reset", "go back to the host's CA bundle"), [] {
    return winhttp::ResetTrustStore() ? 0 : Failure("cannot reset the trust store");
  });
}

int ShowProxy() {
  auto proxy = winhttp::MachineProxy();
  // An empty proxy string stands for a direct connection.
  std::cout << (proxy.proxy.empty() ? std::string("direct") : proxy.proxy);
  if (!proxy.bypass.empty())
    std::cout << " bypass " << proxy.bypass;
  std::cout << "\n";
  return 0;
}

void AddProxy(CommandSet& set) {
  auto* proxy = set.Add(&set.app(), "proxy", "the machine-wide WinHTTP proxy");
  set.Handle(proxy, ShowProxy);
  set.Handle(set.Add(proxy, "show", "the proxy in use"), ShowProxy);
  auto server = std::make_shared<std::string>();
  auto bypass = std::make_shared<std::string>();
  auto* put = set.Add(proxy, "set", "use a proxy");
  put->add_option("PROXY", *server, "HOST:PORT")->required()->check(AddressPort());
  // BYPASS is optional; when it is left out, the empty string is what gets stored.
  put->add_option("BYPASS", *bypass, "hosts reached directly, ';'-separated");
  set.Handle(put, [=] {
    return winhttp::SetMachineProxy(*server, *bypass) ? 0 : Failure("cannot write machine.ini");
  });
  set.Handle(set.Add(proxy, "clear", "connect directly"), [] {
    // Clearing is the same call as setting, with both strings empty, the state ShowProxy prints as
    // "direct".
    return winhttp::SetMachineProxy("", "") ? 0 : Failure("cannot write machine.ini");
  });
}

// The constant exists for its initialiser: the commands are registered as a side effect of static
// initialisation, so this object file has to be linked in for them to exist.
const bool registered = RegisterCommands(40, [](CommandSet& set) {
  AddHost(set);
  AddTrust(set);
  AddProxy(set);
});

}  // namespace
}  // namespace glint::tools
