// What players see and what the receiver stores: one file per connection, named by a fresh UUID in
// today's folder, holding exactly the bytes sent; the port file; loopback only; files of open
// connections closed to everyone else; midnight; stopping.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/api_text.h"
#include "common/wide_text.h"
#include "platform/machine/clock.h"
#include "tests/feedback_receiver/receiver_fixture.h"

namespace glint::testing {
namespace {

const std::regex kUuidName("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

std::string Served(int connections) {
  return std::to_string(connections) + " connections, " + std::to_string(connections) + " served";
}

TEST_F(ReceiverTest, PortFileHoldsTheBoundPortAndOnlyLoopbackIsServed) {
  StartReceiver();
  std::uint16_t port = receiver().port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(ReadHostFile(PortFileHostPath()), "FeedbackServicePort=" + std::to_string(port));

  WSADATA data{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  struct Case {
    const char* address;
    int result;
    int error;
  } cases[] = {{"127.0.0.2", SOCKET_ERROR, WSAECONNREFUSED}, {"127.0.0.1", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.S_un.S_addr = static_cast<std::uint32_t>(inet_addr(c.address));
    WSASetLastError(static_cast<int>(kSentinel));
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), c.result);
    EXPECT_EQ(WSAGetLastError(), c.result == 0 ? static_cast<int>(kSentinel) : c.error);
    EXPECT_EQ(closesocket(s), 0);
  }
  EXPECT_EQ(WSACleanup(), 0);
}

// Each case: a player's bytes reach its file unchanged, whatever they are; a connection that
// sends nothing leaves no file.
TEST_F(ReceiverTest, EachConnectionStoresExactlyItsBytes) {
  StartReceiver();
  std::string raw = MakeRawFile("raw", 200000, 7);
  MakeRawFile("empty", 0, 1);
  std::string largest;
  while (largest.size() < 5253120)
    largest += raw;
  largest.resize(5253120);
  const std::string raw_path = RawFilePath("raw").string();
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string expected;
  } cases[] = {
      {"nothing", {"--raw", RawFilePath("empty").string()}, ""},
      {"raw bytes", {"--raw", raw_path}, raw},
      {"cut in the middle", {"--raw", raw_path, "--cut-after", "12345"}, raw.substr(0, 12345)},
      {"throttled",
       {"--raw", raw_path, "--size", "30000", "--rate", "200000"},
       raw.substr(0, 30000)},
      {"largest accepted", {"--raw", raw_path, "--size", "5253120"}, largest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = FilesIn(TodayFolder());
    ProgramRun run = RunPlayer(c.options);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    auto after = FilesIn(TodayFolder());
    ASSERT_EQ(after.size(), before.size() + (c.expected.empty() ? 0 : 1));
    std::set<std::filesystem::path> old(before.begin(), before.end());
    for (const auto& file : after) {
      if (old.count(file) != 0)
        continue;
      EXPECT_TRUE(std::regex_match(file.filename().string(), kUuidName)) << file;
      EXPECT_TRUE(ReadHostFile(file) == c.expected) << "stored bytes differ";
    }
  }
}

TEST_F(ReceiverTest, TwoPlayersAtOnceGetTwoFilesInTodaysFolder) {
  StartReceiver();
  std::string first = MakeRawFile("first", 300000, 1);
  std::string second = MakeRawFile("second", 250000, 2);
  // The first holds its connection until the second has finished, so both are open together.
  StartPlayer({"--raw", RawFilePath("first").string(), "--hold-until", "C:\\release"});
  ASSERT_TRUE(WaitUntil([&] { return FilesIn(TodayFolder()).size() == 1; }));
  ProgramRun run = RunPlayer({"--raw", RawFilePath("second").string()});
  EXPECT_NE(run.output.find(Served(1)), std::string::npos) << run.output;
  WriteHostFile(HostPath(u"C:\\release"), "");
  run = JoinPlayer();
  EXPECT_NE(run.output.find(Served(1)), std::string::npos) << run.output;

  auto files = FilesIn(TodayFolder());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0].filename(), files[1].filename());
  std::set<std::string> stored = {ReadHostFile(files[0]), ReadHostFile(files[1])};
  EXPECT_EQ(stored, (std::set<std::string>{first, second}));
}

// The file of an open connection cannot be opened by anyone else (processing skips it); once the
// connection ends it opens normally.
TEST_F(ReceiverTest, FileOfAnOpenConnectionIsClosedToOthersUntilItEnds) {
  StartReceiver();
  StartPlayer({"--sessions", "2", "--hold-until", "C:\\release"});
  ASSERT_TRUE(WaitUntil([&] { return FilesIn(TodayFolder()).size() == 1; }));
  std::u16string path =
      Utf8ToWide(TodayFolder() + "\\" + FilesIn(TodayFolder())[0].filename().string());
  SetLastError(kSentinel);
  HANDLE file = CreateFileW(ApiText(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  SetLastError(kSentinel);
  EXPECT_FALSE(DeleteFileW(ApiText(path)));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

  WriteHostFile(HostPath(u"C:\\release"), "");
  EXPECT_EQ(JoinPlayer().exit_code, 0);
  file = CreateFileW(ApiText(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(file));
}

// The sessions a player sends decode with the project's AMF3 library as the records it meant.
TEST_F(ReceiverTest, AnalyticsSessionsArriveAsDecodableRecords) {
  StartReceiver();
  ProgramRun run =
      RunPlayer({"--sessions", "3", "--records", "4", "--api", "glint.display::Canvas", "--api",
                 "glint.net::Connection", "--log", "Render fallback", "--wmode", "opaque"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto files = FilesIn(TodayFolder());
  ASSERT_EQ(files.size(), 1u);
  ProgramRun dump = RunBuiltProgram(BuiltProgram("glint-amfdump"), {files[0].string()}, {});
  ASSERT_EQ(dump.exit_code, 0) << dump.output;
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = dump.output.find(text); at != std::string::npos;
         at = dump.output.find(text, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("\"type\": \"object\""), 3u * (6 + 4 + 1));
  EXPECT_EQ(count("\".tlm.version\""), 3u);
  EXPECT_EQ(count("\".analytics.api\""), 12u);
  EXPECT_EQ(count("\"glint.net::Connection\""), 6u);
  EXPECT_EQ(count("\"Render fallback\""), 3u);
  EXPECT_EQ(count("\"opaque\""), 3u);
}

// A connection accepted before local midnight keeps its file in that day's folder, even when it
// sends after midnight; the next connection goes to the new day's folder.
TEST_F(ReceiverTest, ConnectionOpenAcrossMidnightStaysInTheEarlierDay) {
  StartReceiver();
  std::string raw = MakeRawFile("raw", 50000, 3);
  StartPlayer(
      {"--raw", RawFilePath("raw").string(), "--rate", "100000", "--hold-until", "C:\\release"});
  std::string first_day = TodayFolder();
  ASSERT_TRUE(WaitUntil([&] { return FilesIn(first_day).size() == 1; }));
  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::int64_t to_midnight = 24 * 3600 - (now.wHour * 3600 + now.wMinute * 60 + now.wSecond) + 1;
  ASSERT_TRUE(machine::AdvanceClock(to_midnight * 1000000000));
  std::string second_day = TodayFolder();
  ASSERT_NE(second_day, first_day);
  WriteHostFile(HostPath(u"C:\\release"), "");
  EXPECT_EQ(JoinPlayer().exit_code, 0);
  EXPECT_EQ(RunPlayer({"--sessions", "1"}).exit_code, 0);

  auto earlier = FilesIn(first_day);
  ASSERT_EQ(earlier.size(), 1u);
  EXPECT_TRUE(ReadHostFile(earlier[0]) == raw);
  EXPECT_EQ(FilesIn(second_day).size(), 1u);
}

TEST_F(ReceiverTest, StopClosesEveryConnectionAndFile) {
  StartReceiver();
  StartPlayer({"--connections", "3", "--sessions", "5", "--hold"});
  ASSERT_TRUE(WaitUntil([&] { return FilesIn(TodayFolder()).size() == 3; }));
  StopReceiver();
  ProgramRun run = JoinPlayer();
  EXPECT_NE(run.output.find("3 closed by the receiver"), std::string::npos) << run.output;
  // The receiver holds each file without sharing while its connection is open, so a shared read
  // open succeeding shows the file was closed. (How many bytes had arrived when the stop came
  // depends on the player's progress, so the sizes are not checked here.)
  for (const auto& file : FilesIn(TodayFolder())) {
    std::u16string path = Utf8ToWide(TodayFolder() + "\\" + file.filename().string());
    HANDLE handle = CreateFileW(ApiText(path), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(handle);
  }
}

}  // namespace
}  // namespace glint::testing
