/*
 * Wraps CLI11 so that command-line tools share their help, version and error output. A tool sets
 * up its app with Configure, adds its options, then hands the arguments to Parse, which turns
 * CLI11's exceptions into an exit code. The validators run during that parse, and the text they
 * return for a bad value ends up in the usage error.
 */
#include "tools/cli/cli.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace glint::tools::cli {

void Configure(CLI::App& app, const std::string& tool) {
  app.name(tool);
  app.set_help_flag("-h,--help", "print this help and exit");
  app.set_version_flag("--version", tool + " " GLINT_PROJECT_VERSION, "print the version and exit");
}

std::optional<int> Parse(CLI::App& app, int argc, const char* const* argv) {
  try {
    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must precede the general one, or asking for help would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    // Every other parse problem is the user's: one message, exit 2. A word where a command
    // was expected reads better as what it is than as "a subcommand is required".
    std::vector<std::string> left = app.remaining();
    // Only the first leftover word is reported; with "foo --bar" left over, the message names foo
    // as an unknown command.
    if (!left.empty() && !left.front().starts_with("-"))
      return UsageError(app.get_name(), "unknown command '" + left.front() + "'");
    if (!left.empty())
      return UsageError(app.get_name(), "unknown option '" + left.front() + "'");
    return UsageError(app.get_name(), e.what());
  }
  return std::nullopt;
}

int UsageError(const std::string& tool, const std::string& message) {
  std::cerr << tool << ": " << message << "\nRun '" << tool << " --help' for usage.\n";
  return kExitUsage;
}

int Failure(const std::string& tool, const std::string& message) {
  std::cerr << tool << ": " << message << "\n";
  return kExitFailure;
}

CLI::Validator FiniteRange(double min, double max) {
  std::string description =
      "[" + CLI::detail::to_string(min) + " - " + CLI::detail::to_string(max) + "]";
  // The bounds are captured by value because the validator outlives this call.
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        double value = 0;
        // The cast accepts "nan", which would pass both comparisons below, as each is false for
        // NaN.
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value))
          return "'" + text + "' is not a number";
        if (value < min || value > max)
          return "'" + text + "' is outside " + CLI::detail::to_string(min) + " to " +
                 CLI::detail::to_string(max);
        return {};
      },
      description);
}

CLI::Validator ReadableFile() {
  return CLI::Validator(
      [](std::string& path) -> std::string {
        std::error_code error;
        // The error_code overloads don't throw; a path that cannot be examined counts as absent.
        if (!std::filesystem::exists(path, error))
          return "no file " + path;
        if (std::filesystem::is_directory(path, error))
          return path + " is a folder, not a file";
        // Existence says nothing about permission, so the file is opened once as a trial and
        // closed on return.
        std::ifstream in(path, std::ios::binary);
        if (!in)
          return "cannot read " + path;
        return {};
      },
      "FILE");
}

}  // namespace glint::tools::cli
