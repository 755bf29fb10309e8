// The table of fault names is made from the sites that ask the plan: the table built into this
// library agrees with the sources, and the build-time scan finds every form a site takes and
// stops at a name it cannot read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine/fault_names.h"
#include "tests/support/program_runner.h"

namespace glint::testing {
namespace {

const std::filesystem::path kScanScript =
    std::filesystem::path(GLINT_SOURCE_DIR) / "cmake" / "scan_fault_sites.cmake";

struct Scan {
  int exit_code = -1;
  std::string output;
  std::vector<std::string> names;  // in table order
};

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the build's scan over `source_dir` and reads the table it writes.
Scan RunScan(const std::filesystem::path& source_dir, const std::filesystem::path& work) {
  std::filesystem::path table = work / "table.inc";
  ProgramOptions options;
  options.host_directory = work;
  auto run = RunBuiltProgram(GLINT_CMAKE_COMMAND,
                             {"-DSOURCE_DIR=" + source_dir.string(), "-DTABLE=" + table.string(),
                              "-P", kScanScript.string()},
                             options);
  Scan scan{run.exit_code, run.output, {}};
  std::istringstream lines(ReadText(table));
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 3 && line.front() == '"')
      scan.names.push_back(line.substr(1, line.size() - 3));  // "NAME",
  return scan;
}

class FaultSitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "glint-fault-sites-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    work_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(work_); }
  void Write(const std::string& relative, const std::string& text) {
    auto path = work_ / "src" / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  Scan ScanFixture() { return RunScan(work_ / "src", work_); }

  std::filesystem::path work_;
};

// Both ways: a site whose name the plan refuses cannot be failed by a test or an administrator,
// and a name without a site is accepted but never fires.
TEST_F(FaultSitesTest, TheBuiltTableIsExactlyTheNamesAtTheSites) {
  Scan scan = RunScan(GLINT_SOURCE_DIR, work_);
  ASSERT_EQ(scan.exit_code, 0) << scan.output;
  std::set<std::string> at_sites(scan.names.begin(), scan.names.end());
  std::set<std::string> in_table;
  for (auto name : machine::FaultNames())
    in_table.emplace(name);
  for (const auto& name : at_sites)
    EXPECT_TRUE(in_table.count(name)) << name << " is asked at a site but missing from the table";
  for (const auto& name : in_table)
    EXPECT_TRUE(at_sites.count(name)) << name << " is in the table but no site asks for it";
  // The calls the hand-kept list had lost, among them.
  for (const char* name :
       {"ITaskService::Connect", "ITaskSettings::put_StartWhenAvailable",
        "CreateToolhelp32Snapshot", "OpenProcessToken", "SHFileOperationW", "alloc:OwnedString"})
    EXPECT_TRUE(machine::IsKnownFaultName(name)) << name;
  EXPECT_FALSE(machine::IsKnownFaultName("NoSuchCallW"));
}

TEST_F(FaultSitesTest, TheScanFindsEveryFormASiteTakes) {
  // A wrapper declared in a header, used from another folder; a literal on the next line; a
  // member call of the same name and a call in a comment, which are no sites.
  Write("platform/mod/helpers.h",
        "#pragma once\nbool FaultCall(const char* name, int detail = 0);\n");
  Write("platform/mod/helpers.cpp",
        "#include \"platform/mod/helpers.h\"\n"
        "bool FaultCall(const char* name, int detail) {\n"
        "  return glint::machine::CheckFault(name, detail).has_value();\n"
        "}\n");
  Write("platform/other/user.cpp",
        "#include \"platform/mod/helpers.h\"\n"
        "int Open(Thing& thing) {\n"
        "  if (FaultCall(\"OpenThingW\", 3))\n"
        "    return 0;\n"
        "  if (glint::machine::CheckFault(\n"
        "          \"WrappedOnTheNextLineW\"))\n"
        "    return 1;\n"
        "  thing.FaultCall(\"NotASite\");\n"
        "  // FaultCall(\"InAComment\") is no site either.\n"
        "  return 2;\n"
        "}\n");
  // A wrapper that a module's internal header declares (not the header beside its definition),
  // used by another file of the module.
  Write("platform/msg/internal.h", "#pragma once\nbool Fault(const char* call);\n");
  Write("platform/msg/store.cpp",
        "#include \"platform/msg/internal.h\"\n"
        "bool Fault(const char* call) {\n"
        "  return glint::machine::CheckFault(call).has_value();\n"
        "}\n");
  Write("platform/msg/stream.cpp",
        "#include \"platform/msg/internal.h\"\n"
        "BOOL Update() {\n"
        "  return Fault(\"UpdateStreamW\") ? FALSE : TRUE;\n"
        "}\n");
  // A file-local wrapper, and elsewhere an unrelated helper of the same name.
  Write("platform/third/sysinfo.cpp",
        "namespace {\n"
        "bool Failed(const char* name) {\n"
        "  if (auto error = glint::machine::CheckFault(name, std::string_view())) {\n"
        "    return true;\n"
        "  }\n"
        "  return false;\n"
        "}\n"
        "}  // namespace\n"
        "BOOL GetThing() {\n"
        "  return Failed(\"GetThing\") ? FALSE : TRUE;\n"
        "}\n");
  Write("platform/other/local.cpp",
        "int Failed(int error) { return error; }\n"
        "int Go(int error) { return Failed(error) + Failed(\"NotAFault\" == nullptr); }\n");
  // A macro wrapper in a header, and a property macro that makes names by stringizing.
  Write("platform/com/objects.h",
        "#define FAULT_OR_RETURN(name)     \\\n"
        "  do {                            \\\n"
        "    if (auto hr = ComFault(name)) \\\n"
        "      return *hr;                 \\\n"
        "  } while (false)\n");
  Write("platform/com/objects.cpp",
        "#include \"platform/com/objects.h\"\n"
        "#define BOOL_PROPERTY(Name, field)              \\\n"
        "  HRESULT put_##Name(VARIANT_BOOL v) override { \\\n"
        "    FAULT_OR_RETURN(\"ISettings::put_\" #Name);  \\\n"
        "    d_->field = v;                              \\\n"
        "    return S_OK;                                \\\n"
        "  }\n"
        "class Settings {\n"
        " public:\n"
        "  BOOL_PROPERTY(Enabled, enabled)\n"
        "  BOOL_PROPERTY(Hidden, hidden)\n"
        "  HRESULT Run() override {\n"
        "    FAULT_OR_RETURN(\"ISettings::Run\");\n"
        "    return S_OK;\n"
        "  }\n"
        "};\n");
  // Allocation sites, direct and through a template wrapper.
  Write("update/alloc.cpp",
        "template <typename T>\n"
        "std::unique_ptr<T> Allocate(const char* site) {\n"
        "  if (glint::machine::AllocationFails(site))\n"
        "    return nullptr;\n"
        "  return std::make_unique<T>();\n"
        "}\n"
        "void Make() {\n"
        "  auto widget = Allocate<Widget>(\"Widget\");\n"
        "  if (glint::machine::AllocationFails(\"Buffer\"))\n"
        "    return;\n"
        "}\n");
  // Tests plant names; they are not sites.
  Write("platform/tests/thing_test.cpp", "bool x = CheckFault(\"OnlyInATest\").has_value();\n");

  Scan scan = ScanFixture();
  ASSERT_EQ(scan.exit_code, 0) << scan.output;
  EXPECT_EQ(scan.names,
            (std::vector<std::string>{"GetThing", "ISettings::Run", "ISettings::put_Enabled",
                                      "ISettings::put_Hidden", "OpenThingW", "UpdateStreamW",
                                      "WrappedOnTheNextLineW", "alloc:Buffer", "alloc:Widget"}));
}

// A name the scan cannot read would make a site that the plan refuses: the build stops there,
// naming the file and line.
TEST_F(FaultSitesTest, TheScanStopsAtANameItCannotRead) {
  const std::map<std::string, std::string> cases = {
      {"an element of a list",
       "void Run() {\n  for (int i = 0; i < 2; ++i)\n    CheckFault(kNames[i]);\n}\n"},
      {"a variable that is no wrapper's parameter",
       "void Run(const std::vector<const char*>& names) {\n"
       "  for (const char* name : names)\n    CheckFault(name);\n}\n"},
      {"a built text", "void Run() {\n  AllocationFails(std::string(\"Part\") + kRest);\n}\n"},
      {"a name of two words", "void Run() {\n  CheckFault(\"Two words\");\n}\n"},
  };
  for (const auto& [what, source] : cases) {
    std::filesystem::remove_all(work_ / "src");
    Write("common/site.cpp", source);
    Scan scan = ScanFixture();
    EXPECT_NE(scan.exit_code, 0) << what;
    EXPECT_NE(scan.output.find("common/site.cpp"), std::string::npos) << what << scan.output;
  }
}

}  // namespace
}  // namespace glint::testing
