// The conventions of the project's tools, on CLI11:
//   --help/-h      usage on standard output, exit 0
//   --version      "<tool> <project version>", exit 0
//   a usage error  (unknown option, missing argument, number out of range) one line naming the
//                  problem on standard error, exit 2, and nothing is done
//   a failure      "<tool>: <what failed>: <why>" on standard error, exit 1
// A tool builds its CLI::App with NewApp, parses with Parse, and reports through UsageError and
// Failure so that every tool reads alike.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace glint::tools::cli {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// An app named `tool` with -h/--help and --version set up.
void Configure(CLI::App& app, const std::string& tool);

// Parses the command line. nullopt: go on; otherwise the exit code to return at once (0 after
// help or version, 2 after a usage error, which has been printed).
[[nodiscard]] std::optional<int> Parse(CLI::App& app, int argc, const char* const* argv);

// Prints "<tool>: <message>" and a pointer to --help on standard error; returns 2.
int UsageError(const std::string& tool, const std::string& message);
// Prints "<tool>: <message>" on standard error; returns 1.
int Failure(const std::string& tool, const std::string& message);

// Numbers as a user types them: finite, within [min, max]. CLI11's own range check lets NaN
// through, and a clock scale of NaN or 1e300 is as wrong as one of -5.
CLI::Validator FiniteRange(double min, double max);
// A file that must exist and be readable before the tool does anything.
CLI::Validator ReadableFile();

}  // namespace glint::tools::cli
