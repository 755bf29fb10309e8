// Reading and writing mms.cfg as the administrator writes it, and the boolean reading.
#include <gtest/gtest.h>

#include "common/policy_file.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

// Runs the policy file code against real bytes in an emulated Windows folder: a test writes
// mms.cfg, lets PolicyFile parse it, and compares the entries, or sets keys, saves and compares
// the whole file byte for byte. The save tests depend on the parsing rules, because a save must
// change the very line the reader would take and must refuse a file the reader could not parse.
// Failure tests also check the last error and that the old content is still there. The boolean and
// number readings at the end need no machine.
class PolicyFileTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    RunAs32Bit(true);
    // The reset follows RunAs32Bit so that the path is worked out for the 32-bit view and not
    // carried over from an earlier test.
    ResetPolicyFilePathForTesting();
    std::filesystem::create_directories(folder());
  }
  std::filesystem::path folder() {
    return machine_root() / "drive_c/Windows/SysWOW64/Quillmk/Glint";
  }
  std::filesystem::path file() { return folder() / "mms.cfg"; }
  void Write(const std::string& bytes) { WriteHostFile(file(), bytes); }
  std::string Read() { return ReadHostFile(file()); }
};

TEST_F(PolicyFileTest, LivesBelowTheWow64SystemFolderOn64BitAndSystem32On32Bit) {
  EXPECT_EQ(PolicyFilePath().str(), "C:\\Windows\\SysWOW64\\Quillmk\\Glint\\mms.cfg");
  SetProfile("windows", "architecture", "x86");
  // Without this second reset the path found for the 64-bit machine could be returned again after
  // the switch to x86.
  ResetPolicyFilePathForTesting();
  EXPECT_EQ(PolicyFilePath().str(), "C:\\Windows\\system32\\Quillmk\\Glint\\mms.cfg");
}

// The order of trimming and splitting shows in the results. A line splits at its first equals
// sign, so "Url=a=b" gives the value "a=b". After a CR one byte is dropped unseen, so "A=1\rXB=2"
// yields the key B, not XB. Bytes from 0x80 are cut only at the ends of a key or value and stay in
// the middle.
TEST_F(PolicyFileTest, ParsesLinesAsTheAdministratorWroteThem) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"crlf, lf and cr line ends", "A=1\r\nB=2\nC=3\r", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"blanks around key and value",
       "  AutoUpdateDisable  =  1  \r\n",
       {{"AutoUpdateDisable", "1"}}},
      {"last duplicate wins at its position", "K=0\r\nX=9\r\nK=1\r\n", {{"X", "9"}, {"K", "1"}}},
      {"empty key, empty value, lone equals, no equals ignored",
       "=1\r\nK=\r\n=\r\nplain\r\n  =v\r\nok=1",
       {{"ok", "1"}}},
      {"second equals sign belongs to the value", "Url=a=b\r\n", {{"Url", "a=b"}}},
      {"number sign is part of the key", "#Note=x\r\n# comment\r\n", {{"#Note", "x"}}},
      {"a NUL ends the line's text",
       std::string("Key=va\0lue\r\nNext=2", 19),
       {{"Key", "va"}, {"Next", "2"}}},
      {"UTF-8 mark skipped", "\xEF\xBB\xBFK=1\r\n", {{"K", "1"}}},
      {"bytes from 0x80 trimmed at the ends",
       "\xA0K\xC3\xA9=\xFFv\xC3\xA9x\xC3\r\n",
       {{"K", "v\xC3\xA9x"}}},  // a trailing UTF-8 letter is cut too
      {"CR swallows the next byte whatever it is", "A=1\rXB=2\r\n", {{"A", "1"}, {"B", "2"}}},
  };
  for (const auto& c : cases) {
    Write(c.bytes);
    PolicyFile policy(PolicyFilePath());
    // Comparing ordered pairs also checks position: for K=0, X=9, K=1 the result must be X and
    // then K, not K in its first place.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& entry : policy.entries())
      got.emplace_back(entry.key.str(), entry.value.str());
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// "a=1" is a well-formed line but three bytes are too few to be parsed; the four bytes of "AB=1"
// in the save test are enough. The mark tells the two reasons apart. The UTF-16 literals are split
// because a hex escape would swallow the following A, and \0 followed by 1 would be read as one
// octal escape.
TEST_F(PolicyFileTest, FilesThatAreNotParsedReadAsEmpty) {
  struct Case {
    const char* name;
    std::string bytes;
    int mark;
  } cases[] = {
      {"three bytes", "a=1", PolicyFile::kNothingRead},
      {"UTF-16 little-endian mark",
       std::string("\xFF\xFE"
                   "A\0=\0"
                   "1\0",
                   8),
       PolicyFile::kUtf16Mark},
      {"UTF-16 big-endian mark",
       std::string("\xFE\xFF\0A\0=\0"
                   "1",
                   8),
       PolicyFile::kUtf16Mark},
  };
  for (const auto& c : cases) {
    Write(c.bytes);
    PolicyFile policy(PolicyFilePath());
    EXPECT_TRUE(policy.entries().empty()) << c.name;
    EXPECT_EQ(policy.encoding_mark(), c.mark) << c.name;
    EXPECT_EQ(policy.Get("a").str(), "") << c.name;
  }
}

// A save touches only the line that holds each key's value (the last one the reader takes);
// keys the file lacks go at the end. Every other byte stays: the file is the administrator's.
TEST_F(PolicyFileTest, SaveChangesOnlyTheLinesOfTheKeysItSets) {
  // A replaced line is rewritten as key=value, so the blanks in "AutoUpdateDisable = 1" go. With
  // K=0, X=9, K=1 and "K=", the third line changes: the reader ignores the empty value, so K=1 is
  // the line in force. New keys are appended in the order they were set, N before M.
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::pair<const char*, const char*>> set;
    std::string after;
  } cases[] = {
      {"comments, blank and ignored lines stay",
       "# admin notes\r\n\r\nEmpty=\r\njunk line\r\nAutoUpdateDisable = 1\r\n",
       {{"AutoUpdateDisable", "0"}},
       "# admin notes\r\n\r\nEmpty=\r\njunk line\r\nAutoUpdateDisable=0\r\n"},
      {"the last duplicate is the one replaced",
       "K=0\nX=9\nK=1\nK=\n",
       {{"K", "2"}},
       "K=0\nX=9\nK=2\nK=\n"},
      {"non-ASCII values and the UTF-8 mark stay byte for byte",
       "\xEF\xBB\xBFPlayerSetting=caf\xC3\xA9\r\nSilentAutoUpdateEnable=0\r\n",
       {{"SilentAutoUpdateEnable", "1"}},
       "\xEF\xBB\xBFPlayerSetting=caf\xC3\xA9\r\nSilentAutoUpdateEnable=1\r\n"},
      {"each line keeps its own line end",
       "A=1\nB=2\r\nC=3\rD=4",
       {{"B", "x"}, {"C", "y"}},
       "A=1\nB=x\r\nC=y\rD=4"},
      {"a missing key goes after a line end the file lacked",
       "AB=1",
       {{"N", "1"}, {"M", "2"}},
       "AB=1\r\nN=1\r\nM=2\r\n"},
      {"a final CR gets its LF so that the new line keeps its first byte",
       "A=1\r",
       {{"N", "1"}},
       "A=1\r\nN=1\r\n"},
      {"a NUL in a replaced line goes with the line",
       std::string("K=va\0lue\nL=1\n", 13),
       {{"K", "2"}},
       "K=2\nL=1\n"},
  };
  for (const auto& c : cases) {
    Write(c.before);
    PolicyFile policy(PolicyFilePath());
    for (const auto& [key, value] : c.set)
      policy.Set(key, value);
    ASSERT_TRUE(policy.Save()) << c.name;
    EXPECT_EQ(Read(), c.after) << c.name;
    // What the reader makes of the result is what was set.
    PolicyFile reread(PolicyFilePath());
    for (const auto& [key, value] : c.set)
      EXPECT_EQ(reread.Get(key).str(), value) << c.name << " " << key;
  }
}

TEST_F(PolicyFileTest, SaveCreatesAMissingFileOnlyWhenItsFolderExists) {
  {
    PolicyFile policy(PolicyFilePath());
    // SetUp made only the folder, so this save has no file to start from.
    policy.Set("K", "1");
    EXPECT_TRUE(policy.Save());
  }
  EXPECT_EQ(Read(), "K=1\r\n");
  std::filesystem::remove_all(folder());
  PolicyFile policy(PolicyFilePath());
  policy.Set("K", "1");
  EXPECT_FALSE(policy.Save());
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

// A file that exists but could not be parsed may hold settings this program cannot see; it is
// left alone and the reason is the last error. A file of a few bytes without "=" holds none
// (an editor's lone line end) and is kept and extended.
TEST_F(PolicyFileTest, SaveNeverReplacesAFileItCouldNotParse) {
  const std::string utf16(
      "\xFF\xFE"
      "A\0=\0"
      "1\0",
      8);
  // The two-byte "\xFF\xFE" is as short as the files accepted below, yet it is refused because it
  // is a UTF-16 mark.
  for (const std::string& original : {utf16, std::string("a=1"), std::string("\xFF\xFE")}) {
    Write(original);
    PolicyFile policy(PolicyFilePath());
    policy.Set("SilentAutoUpdateEnable", "1");
    // The sentinel makes sure that the error checked afterwards was set by Save and not left by an
    // earlier call.
    SetLastError(kSentinel);
    EXPECT_FALSE(policy.Save());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(Read(), original);
  }
  for (const std::string& original : {std::string(""), std::string("\r\n"), std::string("x")}) {
    Write(original);
    PolicyFile policy(PolicyFilePath());
    policy.Set("K", "1");
    EXPECT_TRUE(policy.Save());
    // Only "x" lacks a line end and gets one before the new key, giving "x\r\nK=1\r\n"; the empty
    // file gets no leading line end.
    std::string expected = original + (original == "x" ? "\r\n" : "") + "K=1\r\n";
    EXPECT_EQ(Read(), expected);
    EXPECT_EQ(PolicyFile(PolicyFilePath()).Get("K").str(), "1");
  }
}

TEST_F(PolicyFileTest, AFileHeldOpenByAWriterIsNeitherReadNorReplaced) {
  Write("K=1\r\n");
  std::u16string path = u"C:\\Windows\\SysWOW64\\Quillmk\\Glint\\mms.cfg";
  // Share mode 0 refuses other opens until the handle is closed, so both the read and the save
  // meet a sharing violation.
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  PolicyFile policy(PolicyFilePath());
  EXPECT_EQ(policy.Get("K").str(), "");
  policy.Set("K", "2");
  SetLastError(kSentinel);
  EXPECT_FALSE(policy.Save());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(writer);
  EXPECT_EQ(Read(), "K=1\r\n");
}

// A reader that keeps the file open makes the replace fail (after a few tries): the old file
// stays, no temporary file is left, and the reason is the sharing violation.
TEST_F(PolicyFileTest, AReaderThatKeepsTheFileOpenBlocksTheReplace) {
  Write("K=1\r\n");
  PolicyFile policy(PolicyFilePath());
  policy.Set("K", "2");
  std::u16string path = u"C:\\Windows\\SysWOW64\\Quillmk\\Glint\\mms.cfg";
  // The policy was loaded before this open. FILE_SHARE_READ still lets others read but denies them
  // writing and deleting, which is what stops the replace.
  HANDLE reader =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  SetLastError(kSentinel);
  EXPECT_FALSE(policy.Save());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(reader);
  EXPECT_EQ(Read(), "K=1\r\n");
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder()))
    files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1) << "no temporary file is left";
  // The failed save kept the pending value: the same object writes K=2 now without another Set.
  EXPECT_TRUE(policy.Save());
  EXPECT_EQ(Read(), "K=2\r\n");
}

// Text counts as true if it is one of the words true, t, yes or y in either case, or if it starts
// with a number other than zero. "10abc" reads as 10 and is true; "0x10" stops at the x, reads as
// 0 and is false; "yess" is neither a word nor a number.
TEST(PolicyBoolTest, ReadsTheWordsAndNumbersAdministratorsUse) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {{"true", true},
               {"TRUE", true},
               {"t", true},
               {"Yes", true},
               {"y", true},
               {"YES", true},
               {"1", true},
               {"2", true},
               {"10abc", true},
               {"  -3", true},
               {"99999999999999999999", true},
               {"", false},
               {"0", false},
               {"no", false},
               {"false", false},
               {"off", false},
               {"yess", false},
               {"0x10", false},
               {"+0", false}};
  for (const auto& c : cases)
    EXPECT_EQ(ParsePolicyBool(c.text), c.expected) << c.text;
}

// Numbers of the policy and threshold files read as a 32-bit program's strtol reads them, also
// where the host's long is 64 bits: beyond the 32-bit range they saturate, never wrap.
TEST(PolicyNumberTest, ReadsLikeA32BitStrtol) {
  // The digits flag tells a real zero from no number at all: "0x1F" gives true and 0, because
  // reading stops at the x, while "abc" gives false and 0. Leading zeros do not mean octal, so
  // "0010" is 10.
  struct Case {
    const char* text;
    bool digits;
    std::int32_t value;
  } cases[] = {{"500", true, 500},
               {" \t\n\v\f\r42xyz", true, 42},
               {"+7", true, 7},
               {"-5", true, -5},
               {"2147483647", true, INT32_MAX},
               {"2147483648", true, INT32_MAX},
               {"4294967297", true, INT32_MAX},  // would be 1 if cut to 32 bits
               {"99999999999999999999999", true, INT32_MAX},
               {"-2147483648", true, INT32_MIN},
               {"-2147483649", true, INT32_MIN},
               {"-99999999999999999999999", true, INT32_MIN},
               {"0010", true, 10},
               {"", false, 0},
               {"abc", false, 0},
               {"-", false, 0},
               {"+-1", false, 0},
               {"- 1", false, 0},
               {"0x1F", true, 0}};
  for (const auto& c : cases) {
    // Starting from 12345 shows that the output is set to 0 even when no digits are found.
    std::int32_t value = 12345;
    EXPECT_EQ(ParseStrtol32(c.text, value), c.digits) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    // PolicyInt32 returns the same number without the flag, so its callers cannot tell "abc" from
    // "0".
    EXPECT_EQ(PolicyInt32(c.text), c.value) << c.text;
  }
}

}  // namespace
}  // namespace glint::testing
