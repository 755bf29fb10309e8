// Parsing the three manifests: what is stored, which code each defect logs, and that nothing is
// stored from a manifest that fails.
#include <gtest/gtest.h>

#include "common/wide_text.h"
#include "platform/machine/fault_plan.h"
#include "tests/update/manifest_test_support.h"
#include "update/engine/installed_player.h"
#include "update/engine/manifests.h"

namespace glint::testing {
namespace {

using Log = std::vector<std::u16string>;

// All four values differ, so a record that mixes up its release and beta fields, or its numbers
// and loud versions, fails the comparisons.
constexpr const char* kCurrentMajor =
    "<version><Player major=\"32\" majorBeta=\"33\" loudVer=\"31.0.0.160\" "
    "loudVerBeta=\"33.0.0.5\"/></version>";

// Each parser test starts on the machine EngineTest sets up, with an empty install log, so the
// whole log can be compared with the codes a single parse should leave.
class ManifestParseTest : public EngineTest {
 protected:
  // Arms an out-of-memory error (8) for the named allocation site. `after` is the number of
  // allocations there that still succeed: 0 fails the next one, 1 lets one through and fails the
  // second.
  void Fail(const char* site, int after = 0) {
    machine::FaultEntry fault;
    fault.name = std::string("alloc:") + site;
    fault.error = 8;
    fault.after = after;
    ASSERT_TRUE(machine::AddFault(fault));
  }
  // Makes the record that the version and patch manifests fill in, with both loud versions left
  // empty. What is installed also shapes its paths, so a test that needs an edition installs it
  // before calling this.
  std::unique_ptr<EditionUpdateInfo> Record(PlayerEdition edition = PlayerEdition::kPlugin) {
    return CreateEditionUpdateInfo(edition, 32, 33, {}, {});
  }
};

TEST_F(ManifestParseTest, CurrentMajorCreatesTheThreeRecordsAndTheCell) {
  // Pepper is installed at exactly the manifest's loudVer, and its base path ends in that full
  // version. ActiveX is not installed, so its path ends in the plain major, 32.
  Install("Pepper", u"31.0.0.160");
  EditionRecords records;
  FrequencyCell cell;
  // A byte order mark, a declaration, a comment and a foreign element may all precede the version
  // element. Two byte order marks are a syntax error, as the defect table below shows.
  ASSERT_TRUE(ParseCurrentMajor(
      std::string("\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c -->") + "<other/>" + kCurrentMajor,
      records, cell));
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(*cell, 1u);
  // The position in EditionRecords decides the edition, so this order is part of what is tested.
  const PlayerEdition order[] = {PlayerEdition::kActiveX, PlayerEdition::kPlugin,
                                 PlayerEdition::kPepper};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_NE(records[i], nullptr);
    EXPECT_EQ(records[i]->edition, order[i]);
    EXPECT_EQ(records[i]->major, 32);
    EXPECT_EQ(records[i]->majorBeta, 33);
    EXPECT_EQ(records[i]->loudVer.text, u"31.0.0.160");
    EXPECT_EQ(records[i]->loudVerBeta.text, u"33.0.0.5");
  }
  EXPECT_EQ(records[0]->basePath, u"/pub/glintplayer/update/current/sau/32");
  EXPECT_EQ(records[2]->basePath, u"/pub/glintplayer/update/current/sau/31.0.0.160");
  EXPECT_TRUE(LogMessages().empty());
}

TEST_F(ManifestParseTest, CurrentMajorDefectsEachHaveTheirCode) {
  // `lines` is the whole length of the log: 1 for a document that parses but lacks something, 3
  // for a syntax error, which adds the parser's message and the remaining text. Element and
  // attribute names are case-sensitive, so `Version`, `player` and `majorbeta` count as absent.
  struct Case {
    std::string body;
    const char16_t* code;
    std::size_t lines;
  } cases[] = {
      {"", u"1458", 1},
      {"<Version><Player major=\"1\" majorBeta=\"1\"/></Version>", u"1458", 1},
      {"<version/>", u"1464", 1},
      {"<version><player major=\"1\" majorBeta=\"1\"/></version>", u"1464", 1},
      // Closing tags are not compared with their opening tags (the parser's default flags).
      {"<version></x>", u"1464", 1},
      {"<version><Player major=\"1\"/></version>", u"1463", 1},
      {"<version><Player majorbeta=\"1\" major=\"1\"/></version>", u"1463", 1},
      {"<version><Player major=\"1\" majorBeta=\"1\" loudVer=\"1.2\"/></version>", u"1478", 1},
      {"<version><Player major=\"1\" majorBeta=\"1\" loudVerBeta=\"x\"/></version>", u"1479", 1},
      {"<version><Player major=\"1\"", u"1457", 3},
      {"<version>\n<Player major=\"32\" majorBeta=\"32\"/>\n</version", u"1457", 3},
      {"\xEF\xBB\xBF\xEF\xBB\xBF<version/>", u"1457", 3},
  };
  for (const auto& c : cases) {
    ClearLog();
    EditionRecords records;
    FrequencyCell cell;
    EXPECT_FALSE(ParseCurrentMajor(c.body, records, cell)) << c.body;
    // Outputs are handed over only on success, so a failed parse leaves both the cell and the
    // records null.
    EXPECT_EQ(cell, nullptr);
    EXPECT_EQ(records[0], nullptr);
    Log log = LogMessages();
    ASSERT_EQ(log.size(), c.lines) << c.body;
    EXPECT_EQ(log[0], c.code) << c.body;
  }
}

TEST_F(ManifestParseTest, ASyntaxErrorLogsTheMessageAndTheRestOfTheText) {
  EditionRecords records;
  FrequencyCell cell;
  // A closing name is not compared with its opening one, so `versio` alone would pass. The space
  // is what breaks the tag, because `n` stands where `>` must follow, and the logged remainder
  // therefore still holds `n>`.
  EXPECT_FALSE(ParseCurrentMajor("<version><Player major=\"32\" majorBeta=\"33\"/>\n</versio n>",
                                 records, cell));
  Log log = LogMessages();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], u"1457");
  EXPECT_FALSE(log[1].empty());
  EXPECT_NE(log[2].find(u"n>"), std::u16string::npos) << WideToUtf8(log[2]);
}

TEST_F(ManifestParseTest, CurrentMajorOutOfMemory) {
  Fail("EditionUpdateInfo", 1);  // the second record cannot be made
  EditionRecords records;
  FrequencyCell cell;
  EXPECT_FALSE(ParseCurrentMajor(kCurrentMajor, records, cell));
  // The first record had already been made when the second failed, yet it must not reach the
  // caller.
  EXPECT_EQ(records[0], nullptr);
  EXPECT_EQ(cell, nullptr);
  EXPECT_EQ(LogMessages(), Log{u"1430"});
  ClearLog();
  // The earlier fault is used up by now, so all three records can be made and only the cell fails.
  // It shares code 1430 with the records.
  Fail("FrequencyCell");
  EXPECT_FALSE(ParseCurrentMajor(kCurrentMajor, records, cell));
  EXPECT_EQ(records[0], nullptr);
  EXPECT_EQ(LogMessages(), Log{u"1430"});
  ClearLog();
  Fail("XmlDocument");
  EXPECT_FALSE(ParseCurrentMajor(kCurrentMajor, records, cell));
  EXPECT_EQ(LogMessages(), Log{u"1456"});
}

TEST_F(ManifestParseTest, VersionManifestStoresOnlyWhenComplete) {
  auto record = Record();
  std::uint32_t cell = 1;
  // The ActiveX element comes first and carries only nines, so taking the first edition instead of
  // the record's own would store 9.9.9.9.
  ASSERT_TRUE(ParseVersionManifest(
      "<version><ActiveX major=\"9\" minor=\"9\" buildMajor=\"9\" buildMinor=\"9\"/>"
      "<Plugin major=\"32\" minor=\"0\" buildMajor=\"0\" buildMinor=\"171\" minVer=\"11.0.0.0\"/>"
      "<SAUConfig checkFrequency=\"3\"/></version>",
      *record, cell));
  EXPECT_EQ(CompareVersions(record->latest, PlayerVersion{32, 0, 0, 171, u""}), 0);
  // The version is put together from four number attributes, so there is no source text to keep.
  EXPECT_TRUE(record->latest.text.empty());
  EXPECT_EQ(record->minVer.major, 11u);
  EXPECT_EQ(cell, 3u);
  ASSERT_TRUE(ParseVersionManifest(
      "<version><SAUConfig checkFrequency=\"2\"/><Plugin major=\"33\" minor=\"1\" "
      "buildMajor=\"2\" buildMinor=\"3\"/></version>",
      *record, cell));
  EXPECT_TRUE(record->minVer.IsZero()) << "an absent minVer lets any version update";
  EXPECT_EQ(record->latest.major, 33u);
  EXPECT_EQ(cell, 2u);
  EXPECT_TRUE(LogMessages().empty());
}

TEST_F(ManifestParseTest, VersionManifestDefectsLogInTheirOrder) {
  const std::string edition =
      "<Plugin major=\"32\" minor=\"0\" buildMajor=\"0\" buildMinor=\"171\"/>";
  const std::string config = "<SAUConfig checkFrequency=\"2\"/>";
  // The edition is checked before SAUConfig: the body with `buildmajor` has no SAUConfig either,
  // but logs 1434 alone and not 1439.
  struct Case {
    std::string body;
    const char16_t* code;
  } cases[] = {
      {"", u"1411"},
      {"<VERSION>" + edition + config + "</VERSION>", u"1411"},
      {"<version>" + config + "</version>", u"1437"},
      {"<version><plugin major=\"1\" minor=\"1\" buildMajor=\"1\" buildMinor=\"1\"/>" + config +
           "</version>",
       u"1437"},
      {"<version><Plugin major=\"1\" minor=\"1\" buildmajor=\"1\" buildMinor=\"1\"/></version>",
       u"1434"},
      {"<version>" + edition + "</version>", u"1439"},
      {"<version>" + edition + "<SAUConfig checkfrequency=\"2\"/></version>", u"1436"},
      {"<version><Plugin major=\"32\" minor=\"0\" buildMajor=\"0\" buildMinor=\"1\" "
       "minVer=\"11\"/>" +
           config + "</version>",
       u"1452"},
      {"<version>" + edition + config, u"1431"},
  };
  for (const auto& c : cases) {
    ClearLog();
    auto record = Record();
    // No body sets a frequency of 7, so an unchanged 7 proves that nothing was written.
    std::uint32_t cell = 7;
    EXPECT_FALSE(ParseVersionManifest(c.body, *record, cell)) << c.body;
    EXPECT_TRUE(record->latest.IsZero()) << c.body;
    EXPECT_EQ(cell, 7u) << c.body;
    Log log = LogMessages();
    ASSERT_FALSE(log.empty()) << c.body;
    EXPECT_EQ(log[0], c.code) << c.body;
    // Only the syntax error logs three lines. Wrapping the literal in a string makes this compare
    // text; two bare pointers would compare addresses.
    EXPECT_EQ(log.size(), c.code == std::u16string(u"1431") ? 3u : 1u) << c.body;
  }
  Fail("XmlDocument");
  ClearLog();
  auto record = Record();
  std::uint32_t cell = 7;
  EXPECT_FALSE(ParseVersionManifest("<version/>", *record, cell));
  EXPECT_EQ(LogMessages(), Log{u"1410"});
}

// Adds an installed plugin whose file contents hash to kHashA, so an entry with that hash32 is a
// match and one with kHashB is not.
class PatchManifestTest : public ManifestParseTest {
 protected:
  void SetUp() override {
    // Must come first, because SetFacts writes to the run context that the base set-up creates.
    ManifestParseTest::SetUp();
    SetFacts(3, false);
    // The registry names System32, but a 32-bit process is redirected to SysWOW64, so the file has
    // to lie there to be found.
    WriteHostFile(machine_root() / "drive_c/Windows/SysWOW64/Quillmark/GlintPlugin32.dll", kFileA);
    Install("Plugin", u"31.0.0.153", u"C:\\Windows\\System32\\Quillmark\\GlintPlugin32.dll");
  }
  // Builds one complete top-level patch element; tests join several as siblings without a common
  // root. The hash64 of "-" can match no file, which leaves hash32 to decide.
  static std::string Entry(const std::string& hash32,
                           const std::string& folder,
                           const char* edition = "Plugin") {
    return std::string("<patch><") + edition + " hash32=\"" + hash32 + "\" hash64=\"-\" path=\"" +
           folder + "\"/></patch>";
  }
};

TEST_F(PatchManifestTest, TheFirstMatchingEntryWinsAndLaterOnesAreNotExamined) {
  auto record = Record();
  // The third entry lacks hash64 and path and would fail the manifest with 1446 if it were read.
  // Success with an empty log shows that the search ended at "two".
  ASSERT_TRUE(ParsePatchManifest(Entry(kHashB, "one") + Entry(kHashA, "two") +
                                     "<patch><Plugin hash32=\"x\"/></patch>" +
                                     Entry(kHashB, "four"),
                                 *record));
  EXPECT_TRUE(record->patchApplicable);
  EXPECT_EQ(record->hash32, kHashA);
  EXPECT_EQ(record->patchPath,
            u"/pub/glintplayer/update/current/sau/31/install/patch/two/patch_all_win_pl_sgn.z");
  EXPECT_TRUE(LogMessages().empty());
}

TEST_F(PatchManifestTest, WithoutAMatchTheLastEntryStaysTheCandidate) {
  // The right hash in capitals: hashes are compared case-sensitively, so this entry must not
  // match.
  std::string upper = kHashA;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto record = Record();
  // A manifest without a match still succeeds. The Pepper entry carries the matching hash, but
  // under another edition, so it neither matches nor replaces "two" as the candidate.
  ASSERT_TRUE(ParsePatchManifest(
      Entry(kHashB, "one") + "<note/>" + Entry(upper, "two") + Entry(kHashA, "x", "Pepper"),
      *record));
  EXPECT_FALSE(record->patchApplicable);
  EXPECT_EQ(record->hash32, upper);
  EXPECT_NE(record->patchPath.find(u"/two/"), std::u16string::npos);
  // "<note/>" and the Pepper-only entry have no Plugin element.
  EXPECT_EQ(LogMessages(), (Log{u"1447", u"1447"}));
}

TEST_F(PatchManifestTest, AnEntryMissingAnAttributeFailsTheManifest) {
  for (const char* attribute : {"hash32", "hash64", "path"}) {
    ClearLog();
    auto record = Record();
    std::string entry = "<patch><Plugin hash32=\"a\" hash64=\"b\" path=\"c\"/></patch>";
    // Renames one attribute and keeps its value. Searching for "path" skips the `patch` tag, which
    // does not contain that text.
    entry.replace(entry.find(attribute), std::string(attribute).size(), "other");
    EXPECT_FALSE(
        ParsePatchManifest(Entry(kHashB, "one") + entry + Entry(kHashA, "three"), *record));
    // The third entry would have matched, so false here shows that parsing stopped at the broken
    // one.
    EXPECT_FALSE(record->patchApplicable);
    EXPECT_NE(record->patchPath.find(u"/one/"), std::u16string::npos) << "the earlier entry stays";
    EXPECT_EQ(LogMessages(), Log{u"1446"}) << attribute;
  }
}

// In the last body `</patch>` closes Plugin, since closing names are not compared. The patch
// element is then still open when the text ends, which is the syntax error 1444.
TEST_F(PatchManifestTest, DocumentDefects) {
  struct Case {
    std::string body;
    const char16_t* code;
  } cases[] = {
      {"", u"1445"},
      {"<Patch><Plugin hash32=\"a\" hash64=\"b\" path=\"c\"/></Patch>", u"1445"},
      {"<patch><Plugin hash32=\"a\" hash64='b' path=\"c\"></patch>", u"1444"},
  };
  for (const auto& c : cases) {
    ClearLog();
    auto record = Record();
    EXPECT_FALSE(ParsePatchManifest(c.body, *record)) << c.body;
    Log log = LogMessages();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], c.code);
  }
  Fail("XmlDocument");
  ClearLog();
  auto record = Record();
  // This entry matches the installed file, so only the failed document allocation can make the
  // call return false.
  EXPECT_FALSE(ParsePatchManifest(Entry(kHashA, "x"), *record));
  EXPECT_EQ(LogMessages(), Log{u"1443"});
}

}  // namespace
}  // namespace glint::testing
