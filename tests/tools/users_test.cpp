// Logged-on users as a new user types them: names with blanks and non-ASCII letters log on, are
// seen by the platform as the services see them, and line up in glint-machine status.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/machine/sessions.h"
#include "platform/text.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace glint::testing {
namespace {

class UsersTest : public MachineTest {
 protected:
  ProgramRun Tool(const std::vector<std::string>& args) {
    ProgramOptions options;
    options.machine = machine_root();
    return RunBuiltProgram(BuiltProgram("glint-machine"), args, options);
  }
  std::vector<std::string> PlatformUsers() {
    std::vector<std::string> users;
    for (const auto& session : machine::ReadSessions())
      users.push_back(platform::ToUtf8(session.user));
    return users;
  }
};

TEST_F(UsersTest, WindowsUserNamesLogOnAndOffAndOthersAreRefused) {
  const std::vector<std::string> accepted = {"John Smith", "Jörg", "山田", "a.b-c_d", "ana"};
  for (const auto& user : accepted) {
    auto run = Tool({"logon", user});
    EXPECT_EQ(run.exit_code, 0) << user << run.output;
    EXPECT_NE(run.output.find(user + " logged on (session "), std::string::npos) << run.output;
  }
  EXPECT_EQ(PlatformUsers(), accepted);
  EXPECT_TRUE(
      std::filesystem::is_directory(machine_root() / "drive_c/Users/John Smith/AppData/Roaming"));
  // Names compare without regard to case, as Windows compares them.
  auto again = Tool({"logon", "JOHN SMITH"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_NE(again.output.find("already logged on (session 1)"), std::string::npos) << again.output;
  EXPECT_NE(Tool({"session", "list"}).output.find("1  John Smith\n"), std::string::npos);

  EXPECT_EQ(Tool({"logoff", "John Smith"}).exit_code, 0);
  EXPECT_EQ(PlatformUsers(), (std::vector<std::string>{"Jörg", "山田", "a.b-c_d", "ana"}));
  EXPECT_EQ(Tool({"logoff", "John Smith"}).exit_code, 1);

  const std::vector<std::string> refused = {
      "",
      "a/b",
      "a\\b",
      "a:b",
      "a*b",
      "a\"b",
      " lead",
      "trail ",
      "...",
      "   ",
      "twenty-one characters",
      std::string("bad\xff"),
  };
  for (const auto& user : refused) {
    auto run = Tool({"logon", user});
    EXPECT_EQ(run.exit_code, 2) << "'" << user << "'" << run.output;
  }
  EXPECT_EQ(PlatformUsers().size(), 4u);
}

// Each user's line: two blanks, the name, blanks, then "port". A terminal shows the name in as
// many columns as `width` says; "port" must start in the same column on every line.
TEST_F(UsersTest, StatusLinesUpUsersByHowWideTheirNamesShow) {
  struct User {
    std::string name;
    std::size_t width;
  };
  const std::vector<User> users = {
      {"ana", 3},          {"Jörg", 4},                 // one two-byte letter
      {"山田", 4},                                      // two wide characters in six bytes
      {"Jose\xcc\x81", 4},                              // "José" with a combining accent
      {"John Smith", 10},  {"Ｆｕｌｌｗｉｄｔｈ", 18},  // wider than the default column
  };
  for (const auto& user : users)
    ASSERT_EQ(Tool({"logon", user.name}).exit_code, 0) << user.name;
  auto run = Tool({"status"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::vector<std::size_t> port_columns;
  for (const auto& user : users) {
    std::size_t at = run.output.find("\n  " + user.name + " ");
    ASSERT_NE(at, std::string::npos) << user.name << "\n" << run.output;
    std::size_t after_name = at + 3 + user.name.size();
    std::size_t port = run.output.find("port ", after_name);
    ASSERT_NE(port, std::string::npos);
    ASSERT_EQ(run.output.find_first_not_of(' ', after_name), port) << run.output;
    port_columns.push_back(2 + user.width + (port - after_name));
  }
  for (std::size_t i = 1; i < users.size(); ++i)
    EXPECT_EQ(port_columns[i], port_columns[0]) << users[i].name << "\n" << run.output;
}

}  // namespace
}  // namespace glint::testing
