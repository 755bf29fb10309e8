// glint-logview FILE: prints the update service's install log (UTF-16LE lines) as UTF-8, each
// line followed by the meaning of its code and, where a Win32 error follows the code, its name
// and meaning. A folder, or a file that is not UTF-16 text, is refused with exit 1.
// glint-logview --eventlog [--source S]: the machine's Application event log instead (where the
// feedback service reports), as "glint-machine eventlog query" prints it.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/text.h"
#include "tools/cli/cli.h"
#include "tools/cli/win_errors.h"
#include "tools/eventlog/event_log_text.h"
#include "tools/logview/log_codes.h"

namespace {

std::string ControlName(long long control) {
  switch (control) {
    case 1:
      return "STOP";
    case 2:
      return "PAUSE";
    case 3:
      return "CONTINUE";
    case 4:
      return "INTERROGATE";
    case 5:
      return "SHUTDOWN";
    case 6:
      return "PARAMCHANGE";
    case 15:
      return "PRESHUTDOWN";
    default:
      return "";
  }
}

bool ParseNumber(const std::string& text, long long& value) {
  if (text.empty())
    return false;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return *end == '\0';
}

// "2018-6-5+9-7-3.45 [info] 1226 1062" → the line and what it means.
std::string Explain(const std::string& line) {
  std::size_t bracket = line.find("] ");
  if (bracket == std::string::npos)
    return line;
  std::string message = line.substr(bracket + 2);
  std::istringstream words(message);
  std::string first, second;
  words >> first >> second;
  long long code = 0;
  if (!ParseNumber(first, code))
    return line;
  std::string meaning = glint::logview::CodeMeaning(static_cast<int>(code));
  if (meaning.empty())
    return line + "    (unknown code)";
  std::string out = line + "    " + meaning;
  long long detail = 0;
  if (ParseNumber(second, detail)) {
    if (code == 1622) {
      std::string name = ControlName(detail);
      if (!name.empty())
        out += " [" + name + "]";
    } else if (auto error = glint::tools::cli::LookupError(detail)) {
      out += " [" + std::string(error->name) + "] (" + std::string(error->meaning) + ")";
    }
  }
  return out;
}

// The install log is UTF-16LE without a byte-order mark, and each line starts with its date in
// ASCII digits; 8-bit text or binary data fails these tests in its first bytes.
bool LooksLikeInstallLog(const std::string& bytes) {
  if (bytes.empty())
    return true;
  std::size_t start = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE' ? 2 : 0;
  if (bytes.size() % 2 != 0 || bytes.size() < start + 2)
    return false;
  if (!std::isdigit(static_cast<unsigned char>(bytes[start])) || bytes[start + 1] != '\0')
    return false;
  for (std::size_t i = start; i + 1 < bytes.size(); i += 2) {
    if (bytes[i] == '\0' && bytes[i + 1] == '\0')
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = glint::tools::cli;
  CLI::App app{
      "Prints an install log (e.g. <machine>/drive_c/Windows/SysWOW64/Quillmk/Glint/"
      "GlintInstall32.log) with each code's meaning."};
  cli::Configure(app, "glint-logview");
  std::string file;
  auto* file_option = app.add_option("FILE", file, "the install log")->check(cli::ReadableFile());
  bool event_log = false;
  std::string source;
  auto* event_log_flag = app.add_flag(
      "--eventlog", event_log, "the machine's Application event log (GLINT_MACHINE) instead");
  app.add_option("--source", source, "with --eventlog: only records of this event source")
      ->needs(event_log_flag);
  event_log_flag->excludes(file_option);
  if (auto code = cli::Parse(app, argc, argv))
    return *code;
  if (event_log) {
    glint::tools::EventLogFilter filter;
    if (!source.empty())
      filter.source = source;
    glint::tools::PrintEventLog(std::cout, filter);
    return 0;
  }
  if (file.empty())
    return cli::UsageError("glint-logview", "FILE or --eventlog is required");
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof())
    return cli::Failure("glint-logview", "cannot read " + file);
  if (!LooksLikeInstallLog(bytes))
    return cli::Failure("glint-logview",
                        file + " is not an install log (UTF-16LE lines that start with a date)");
  std::u16string text;
  std::size_t start = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE' ? 2 : 0;
  for (std::size_t i = start; i + 1 < bytes.size(); i += 2)
    text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                  (static_cast<unsigned char>(bytes[i + 1]) << 8));
  std::string all = glint::platform::ToUtf8(text);
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find("\r\n", pos);
    std::string line = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty())
      std::cout << Explain(line) << "\n";
    if (end == std::string::npos)
      break;
    pos = end + 2;
  }
  return 0;
}
