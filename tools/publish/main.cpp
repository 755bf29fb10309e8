// glint-publish build DESCRIPTION --key KEY --cert CERT [--chain CERT]... --ca CA --out SITE
//     Writes the download host's tree for a release description (see README.md).
// glint-publish check SITE --ca CA [--installed VERSION]... [--player VERSION=FILE[:FILE]]...
//                     [--at TIME] [--windows 7|10]
//     Reads a site with the update service's own code and prints what the service would do.
#include "tools/cli/cli.h"
#include "tools/publish/commands.h"

namespace {

namespace cli = glint::tools::cli;
using glint::publish::BuildArgs;
using glint::publish::CheckArgs;

// Each option is bound to a field of `args` by reference and filled in during parsing, so `args`
// must outlive the parse.
void AddBuild(CLI::App& app, BuildArgs& args) {
  auto* build =
      app.add_subcommand("build", "write the download host's tree for a release description");
  build->add_option("description", args.description, "the release description (XML)")
      ->required()
      ->check(cli::ReadableFile());
  build->add_option("--key", args.signer.key, "the signer's PEM private key (only read)")
      ->required()
      ->check(cli::ReadableFile());
  build->add_option("--cert", args.signer.certificate, "the signer's certificate (DER or PEM)")
      ->required()
      ->check(cli::ReadableFile());
  build
      ->add_option("--chain", args.signer.chain,
                   "a certificate to carry after the signer's (repeatable)")
      ->check(cli::ReadableFile());
  build->add_option("--ca", args.signer.ca, "the CA built into the update service (DER or PEM)")
      ->required()
      ->check(cli::ReadableFile());
  // Has no readable-file check, unlike the inputs above, because the folder may not exist yet.
  build->add_option("--out", args.site, "the site folder to write (created when missing)")
      ->required();
}

void AddCheck(CLI::App& app, CheckArgs& args) {
  auto* check = app.add_subcommand(
      "check", "read a site as the update service does and say what it would do");
  check->add_option("site", args.site, "the site folder")->required();
  check->add_option("--ca", args.ca, "the CA built into the update service (DER or PEM)")
      ->required()
      ->check(cli::ReadableFile());
  // This option, --player and --at carry no validator, so unlike a bad file name, a badly formed
  // value is not refused by a check attached here.
  check->add_option(
      "--installed", args.installed,
      "an installed version to ask about (repeatable; default: the interesting ones)");
  check->add_option(
      "--player", args.players,
      "VERSION=PLAYER32[:PLAYER64]: the player files of that installed version, to see "
      "which patch fits (repeatable)");
  check->add_option("--at", args.at,
                    "the service's clock, e.g. 2026-12-15T09:00:00Z (default: now)");
  // Leaving the option out keeps the value `args.windows` already has. The membership check
  // matters because ScratchMachine::Create singles out 7 and gives any other number the default
  // profile.
  check
      ->add_option("--windows", args.windows,
                   "the Windows version of the machines: 7 or 10 (default)")
      ->check(CLI::IsMember({7, 10}));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "The publisher's side of updates: a release description in, the download host's files out, "
      "and a check of a site with the update service's own code."};
  cli::Configure(app, glint::publish::kTool);
  // Exactly one subcommand is required, so when "build" was not given below, it must have been
  // "check".
  app.require_subcommand(1);
  // Both sets of arguments are declared here, ahead of the parse, because the options keep
  // references to them. Only the set of the chosen subcommand is used afterwards.
  BuildArgs build;
  CheckArgs check;
  AddBuild(app, build);
  AddCheck(app, check);
  // A value means the run ends here with that exit code, before either command starts.
  if (auto code = cli::Parse(app, argc, argv))
    return *code;
  return app.got_subcommand("build") ? glint::publish::RunBuild(build)
                                     : glint::publish::RunCheck(check);
}
