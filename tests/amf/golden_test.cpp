// Golden files through the real dump tool: each golden/NAME.hex (hex bytes, 'quoted' text and
// # comments) is written out as binary, dumped, and compared with golden/NAME.json. The exit
// status must say whether decoding stopped on an error. GLINT_UPDATE_GOLDEN=1 rewrites the
// expected files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/amf/amf_test_util.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Comment lines must go before Hex sees them, since it would take letters such as a to f as digits
// and an apostrophe as an opening quote. Only a # in the first column starts a comment.
std::string StripComments(const std::string& text) {
  std::stringstream in(text);
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

struct ToolRun {
  std::string out;
  int status = -1;
};

// The command goes through the shell, which is what lets callers add redirections; paths are not
// quoted, so they must not contain spaces.
ToolRun RunTool(const std::string& arguments) {
  ToolRun run;
  std::string command = std::string(GLINT_BIN_DIR) + "/glint-amfdump " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return run;
  }
  char buffer[4096];
  size_t n;
  // Reading to the end before pclose keeps the tool from blocking on a full pipe or losing its
  // reader.
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    run.out.append(buffer, n);
  }
  int status = pclose(pipe);
  // Anything but a normal exit becomes -1, which no test here expects.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class GoldenFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("amf-golden-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path binaryOf(const fs::path& hexFile) {
    amf_test::Bytes bytes = amf_test::Hex(StripComments(ReadFile(hexFile)));
    fs::path out = dir_ / hexFile.stem().concat(".amf");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tool opens it.
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return out;
  }

  fs::path dir_;
};

TEST_F(GoldenFiles, DumpMatches) {
  fs::path golden = fs::path(GLINT_SOURCE_DIR) / "tests/amf/golden";
  bool update = std::getenv("GLINT_UPDATE_GOLDEN") != nullptr;
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(golden)) {
    if (entry.path().extension() != ".hex") {
      continue;
    }
    SCOPED_TRACE(entry.path().filename().string());
    ToolRun run = RunTool(binaryOf(entry.path()).string());
    fs::path expectedFile = fs::path(entry.path()).replace_extension(".json");
    // After a rewrite the comparison below reads back what was just written, so in this mode only
    // the exit status is really tested.
    if (update) {
      std::ofstream(expectedFile, std::ios::binary) << run.out;
    }
    EXPECT_EQ(run.out, ReadFile(expectedFile));
    // The expected status comes from the dump's own text: a stop reason other than "end" must go
    // with status 1.
    bool stoppedOnError = run.out.find("\"stop\": \"end\"") == std::string::npos;
    EXPECT_EQ(run.status, stoppedOnError ? 1 : 0);
    ++checked;
  }
  // Guards against a pass with nothing compared, as when the directory holds no .hex files.
  EXPECT_GE(checked, 10);
}

TEST_F(GoldenFiles, StandardInputAndUsage) {
  fs::path golden = fs::path(GLINT_SOURCE_DIR) / "tests/amf/golden";
  fs::path input = binaryOf(golden / "records.hex");
  // The argument "-" makes the tool read standard input, and its output must equal that for the
  // same bytes given as a file.
  ToolRun fromStdin = RunTool("- < " + input.string());
  EXPECT_EQ(fromStdin.status, 0);
  EXPECT_EQ(fromStdin.out, ReadFile(golden / "records.json"));
  // An input that cannot be opened gives 2, distinct from the 1 of a decoding error.
  EXPECT_EQ(RunTool((dir_ / "missing.amf").string() + " 2>/dev/null").status, 2);
}

TEST_F(GoldenFiles, CommandLineConventions) {
  ToolRun version = RunTool("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("glint-amfdump ") + GLINT_PROJECT_VERSION + "\n");
  for (const char* help : {"--help", "-h"}) {
    ToolRun run = RunTool(help);
    EXPECT_EQ(run.status, 0) << help;
    EXPECT_NE(run.out.find("Usage"), std::string::npos) << help;
  }
  // Usage errors: nothing on standard output, status 2.
  for (const char* wrong : {"", "--bogus x.amf", "a.amf b.amf"}) {
    ToolRun run = RunTool(std::string(wrong) + " 2>/dev/null");
    EXPECT_EQ(run.status, 2) << wrong;
    EXPECT_EQ(run.out, "") << wrong;
  }
}

}  // namespace
