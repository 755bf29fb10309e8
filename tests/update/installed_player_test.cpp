// Installed editions, version texts, URL paths and the update and patch decisions.
#include <gtest/gtest.h>

#include "common/wide_text.h"
#include "tests/update/manifest_test_support.h"
#include "update/engine/installed_player.h"

namespace glint::testing {
namespace {

// Checks how version texts are read and compared, which download paths an edition gets, and when
// an update or a patch applies. The fixture tests share one path: SetFacts and Install plant the
// Windows facts and registry values, Create builds a record from them, and the decision functions
// then work on that record. Install has to come before Create, because the record's folder is
// already chosen from the installed version when it is built. Registry values outlive a loop
// round, so loops delete the keys that could leak into the next case.
constexpr const char16_t* kPrefix = u"/pub/glintplayer/update/current/sau/";

// Sets the four numbers and leaves the text empty, which is enough where only the numbers are
// compared.
PlayerVersion Version(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  PlayerVersion v;
  v.major = a;
  v.minor = b;
  v.buildMajor = c;
  v.buildMinor = d;
  return v;
}

// Goes through the real parser, so the text is filled in as well. EXPECT is used because ASSERT
// can't leave a function that returns a value.
PlayerVersion Loud(const char* text) {
  PlayerVersion v;
  EXPECT_TRUE(ParseVersionText(text, v)) << text;
  return v;
}

void ExpectVersion(const PlayerVersion& v,
                   std::uint32_t a,
                   std::uint32_t b,
                   std::uint32_t c,
                   std::uint32_t d,
                   const std::string& what) {
  EXPECT_EQ(v.major, a) << what;
  EXPECT_EQ(v.minor, b) << what;
  EXPECT_EQ(v.buildMajor, c) << what;
  EXPECT_EQ(v.buildMinor, d) << what;
}

// Missing and empty parts count as 0, while a fifth part turns the whole version into zeros. Each
// part is read as a leading number: " 7" gives 7, "+8" gives 8, "x9" gives 0 and "10abc" gives 10.
// A negative part wraps, so -1 becomes 0xFFFFFFFF, and a part too large for 32 bits stops at that
// same maximum.
TEST(PlayerVersionTest, RegistryVersionTexts) {
  struct Case {
    const char16_t* text;
    std::uint32_t a, b, c, d;
  } cases[] = {
      {u"32.0.0.465", 32, 0, 0, 465},
      {u"32.0", 32, 0, 0, 0},
      {u"32..1.2", 32, 0, 1, 2},
      {u"1.2.3.4.5", 0, 0, 0, 0},
      {u"", 0, 0, 0, 0},
      {u" 7.+8.x9.10abc", 7, 8, 0, 10},
      {u"-1.0.0.1", 0xFFFFFFFF, 0, 0, 1},
      {u"99999999999.1.1.1", 0xFFFFFFFF, 1, 1, 1},
  };
  for (const auto& c : cases)
    ExpectVersion(ParseInstalledVersionText(c.text), c.a, c.b, c.c, c.d, WideToUtf8(c.text));
}

// Stricter than the registry reader: three dots are required, so "1.2.3." is accepted with a last
// part of 0 and "1.2.3" is refused. Whatever follows the fourth number is ignored. A part that is
// too large stops at the signed maximum 0x7FFFFFFF here, not at 0xFFFFFFFF.
TEST(PlayerVersionTest, ManifestVersionTexts) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t a, b, c, d;
  } cases[] = {
      {"1.2.3.4", true, 1, 2, 3, 4},
      {"1.2.3.", true, 1, 2, 3, 0},
      {"1.2.3", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
      {"32.0.0.171.9 beta", true, 32, 0, 0, 171},
      {" -1.x.2.3", true, 0xFFFFFFFF, 0, 2, 3},
      {"1.2.3.4567890123456789012345678", true, 1, 2, 3, 0x7FFFFFFF},  // 31 characters
      {"1.2.3.45678901234567890123456789", false, 0, 0, 0, 0},         // 32: unreadable
  };
  for (const auto& c : cases) {
    PlayerVersion v;
    EXPECT_EQ(ParseVersionText(c.text, v), c.ok) << c.text;
    // The numbers are compared only after a successful parse; the stored text must then be the
    // whole input, including a tail such as ".9 beta".
    if (c.ok) {
      ExpectVersion(v, c.a, c.b, c.c, c.d, c.text);
      EXPECT_EQ(v.text, Utf8ToWide(c.text));
    }
  }
}

TEST(PlayerVersionTest, CompareLooksAtTheFourNumbersOnly) {
  EXPECT_EQ(CompareVersions(Version(10, 0, 0, 0), Version(9, 9, 9, 9)), 1);
  EXPECT_EQ(CompareVersions(Version(9, 9, 9, 9), Version(10, 0, 0, 0)), -1);
  EXPECT_EQ(CompareVersions(Version(1, 2, 3, 5), Version(1, 2, 3, 4)), 1);
  // The parts compare as unsigned numbers; read as signed, 0xFFFFFFFF would be -1 and lose to 1.
  EXPECT_EQ(CompareVersions(Version(0xFFFFFFFF, 0, 0, 0), Version(1, 0, 0, 0)), 1);
  PlayerVersion a = Loud("31.0.0.153"), b = Loud("31.0.0.153 final");
  EXPECT_EQ(CompareVersions(a, b), 0);
}

class InstalledPlayerTest : public EngineTest {
 protected:
  // A null loud text stands for the zero version, which matches none of the installed versions
  // used here.
  std::unique_ptr<EditionUpdateInfo> Create(PlayerEdition edition,
                                            int major,
                                            int major_beta,
                                            const char* loud = nullptr,
                                            const char* loud_beta = nullptr) {
    auto record =
        CreateEditionUpdateInfo(edition, major, major_beta, loud ? Loud(loud) : PlayerVersion{},
                                loud_beta ? Loud(loud_beta) : PlayerVersion{});
    EXPECT_NE(record, nullptr);
    return record;
  }
};

// An installed version at most one major behind keeps its own major's folder: 31 against 32 gives
// "31", while 29 gives "32". The beta channel does the same against the beta major 33, so 32 stays
// "32/beta" and 31 moves to "33/beta". An installed version equal to the loud one gets a folder
// named after the full version. Without an installed edition the current major is used.
TEST_F(InstalledPlayerTest, FolderWordFollowsInstalledVersionAndChannel) {
  struct Case {
    const char16_t* installed;  // empty: not installed
    int release;
    const char* loud;
    const char* loud_beta;
    std::u16string folder;
  } cases[] = {
      {u"31.0.0.153", -1, "31.0.0.160", nullptr, u"31"},
      {u"29.0.0.171", -1, "31.0.0.160", nullptr, u"32"},
      {u"31.0.0.153", -1, "31.0.0.153", nullptr, u"31.0.0.153"},
      {u"31.0.0.153", 1, "31.0.0.153", nullptr, u"31.0.0.153"},
      {u"32.0.0.101", 0, nullptr, "33.0.0.5", u"32/beta"},
      {u"31.0.0.101", 0, nullptr, "33.0.0.5", u"33/beta"},
      {u"", -1, nullptr, nullptr, u"32"},
  };
  for (const auto& c : cases) {
    // The release type has a key of its own, so both go; otherwise a beta case would colour the
    // next one, and the last case would find an installed player.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Quillmark\\GlintPlayerPlugin");
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Quillmark\\GlintPlayerPluginReleaseType");
    if (*c.installed)
      Install({"Plugin", c.installed, u"", u"", -1, -1, c.release});
    auto record = Create(PlayerEdition::kPlugin, 32, 33, c.loud, c.loud_beta);
    std::u16string base = kPrefix + c.folder;
    EXPECT_EQ(record->basePath, base) << WideToUtf8(c.installed);
    EXPECT_EQ(record->versionXmlPath, base + u"/xml/version.xml");
    EXPECT_EQ(record->patchXmlPath, base + u"/xml/patch.xml");
    EXPECT_EQ(record->installerPath, base + u"/install/install_all_win_pl_sgn.z");
    // Building the record decides nothing yet: the latest version and the patch flag are filled in
    // by later steps.
    EXPECT_FALSE(record->patchApplicable);
    EXPECT_TRUE(record->latest.IsZero());
  }
}

TEST_F(InstalledPlayerTest, EachEditionHasItsOwnDownloadNames) {
  struct Case {
    PlayerEdition edition;
    const char16_t* installer;
    const char16_t* patch;
  } cases[] = {
      {PlayerEdition::kActiveX, u"install_all_win_ax_sgn.z", u"patch_all_win_ax_sgn.z"},
      {PlayerEdition::kPlugin, u"install_all_win_pl_sgn.z", u"patch_all_win_pl_sgn.z"},
      {PlayerEdition::kPepper, u"install_all_win_pep_sgn.z", u"patch_all_win_pep_sgn.z"},
  };
  for (const auto& c : cases) {
    auto record = Create(c.edition, 32, 33);
    EXPECT_EQ(record->installerPath, std::u16string(kPrefix) + u"32/install/" + c.installer);
    // The last argument becomes a folder below install/patch, and the two hashes are stored as
    // given, without a check of their form.
    SetPatchCandidate(*record, "h32", "h64", u"32.0.0.171");
    EXPECT_EQ(record->patchPath,
              std::u16string(kPrefix) + u"32/install/patch/32.0.0.171/" + c.patch);
    EXPECT_EQ(record->hash32, "h32");
    EXPECT_EQ(record->hash64, "h64");
  }
}

TEST_F(InstalledPlayerTest, InstalledVersionIsZeroForDebuggerBuildsAndOddTexts) {
  struct Case {
    const char16_t* version;
    int debugger;
    bool zero;
  } cases[] = {
      {u"31.0.0.153", -1, false},
      {u"31.0.0.153", 0, false},
      {u"31.0.0.153", 1, true},
      {u"31.0.0.153.1", -1, true},
  };
  for (const auto& c : cases) {
    Install({"Pepper", c.version, u"", u"", c.debugger, -1, -1});
    auto record = Create(PlayerEdition::kPepper, 32, 33);
    // A debugger build or a five-part text reads as version zero, yet the edition still counts as
    // installed. The two questions have to be asked separately.
    EXPECT_EQ(ReadInstalledVersion(*record).IsZero(), c.zero) << WideToUtf8(c.version);
    EXPECT_TRUE(IsEditionInstalled(*record));
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Quillmark\\GlintPlayerPepper");
  }
  auto record = Create(PlayerEdition::kPepper, 32, 33);
  EXPECT_FALSE(IsEditionInstalled(*record));
  EXPECT_TRUE(ReadInstalledVersion(*record).IsZero());
}

TEST_F(InstalledPlayerTest, NeedsUpdateComparesLatestInstalledAndMinimum) {
  struct Case {
    PlayerEdition edition;
    int version_class;
    const char16_t* installed;
    int debugger;
    PlayerVersion latest, min;
    bool needs;
    std::vector<std::u16string> log;
  } cases[] = {
      {PlayerEdition::kPlugin, 3, u"31.0.0.153", -1, Version(32, 0, 0, 1), {}, true, {u"1632"}},
      {PlayerEdition::kPlugin, 3, u"32.0.0.1", -1, Version(32, 0, 0, 1), {}, false, {}},
      {PlayerEdition::kPlugin,
       3,
       u"10.3.0.1",
       -1,
       Version(32, 0, 0, 1),
       Version(11, 0, 0, 0),
       false,
       {u"1633"}},
      {PlayerEdition::kPlugin,
       3,
       u"11.0.0.0",
       -1,
       Version(32, 0, 0, 1),
       Version(11, 0, 0, 0),
       true,
       {u"1632"}},
      {PlayerEdition::kPlugin, 3, u"31.0.0.153", 1, Version(32, 0, 0, 1), {}, false, {}},
      {PlayerEdition::kActiveX, 3, u"31.0.0.153", -1, Version(32, 0, 0, 1), {}, false, {}},
      {PlayerEdition::kActiveX, 2, u"31.0.0.153", -1, Version(32, 0, 0, 1), {}, true, {u"1632"}},
  };
  for (const auto& c : cases) {
    SetFacts(c.version_class, true);
    Install({EditionWord(c.edition), c.installed, u"", u"", c.debugger, -1, -1});
    auto record = Create(c.edition, 32, 33);
    record->latest = c.latest;
    record->minVer = c.min;
    // Cleared after the setup, so the comparison sees only what NeedsUpdate itself logs.
    ClearLog();
    EXPECT_EQ(NeedsUpdate(*record), c.needs) << WideToUtf8(c.installed);
    EXPECT_EQ(LogMessages(), c.log) << WideToUtf8(c.installed);
    RegDeleteKeyW(
        HKEY_LOCAL_MACHINE,
        (u"Software\\Quillmark\\GlintPlayer" + Utf8ToWide(EditionWord(c.edition))).c_str());
  }
}

TEST_F(InstalledPlayerTest, ReleaseChannelUnlessReleaseIsAFourByteZero) {
  // Nothing is planted yet, so a missing value counts as the release channel.
  EXPECT_TRUE(IsReleaseChannel(PlayerEdition::kActiveX));
  for (auto [value, release] : {std::pair{0, false}, std::pair{1, true}, std::pair{7, true}}) {
    Install({"ActiveX", u"31.0.0.1", u"", u"", -1, -1, value});
    EXPECT_EQ(IsReleaseChannel(PlayerEdition::kActiveX), release) << value;
  }
}

class PatchApplicableTest : public InstalledPlayerTest {
 protected:
  // The 32-bit player file sits where a 32-bit process finds it; the 64-bit one in the real
  // System32, which only a call that turns redirection off reaches (a decoy sits in SysWOW64).
  void SetUp() override {
    InstalledPlayerTest::SetUp();
    WriteHostFile(machine_root() / "drive_c/Windows/SysWOW64/Quillmark/Player32.ocx", kFileA);
    WriteHostFile(machine_root() / "drive_c/Windows/System32/Quillmark/Player64.ocx", kFileB);
    WriteHostFile(machine_root() / "drive_c/Windows/SysWOW64/Quillmark/Player64.ocx", "decoy");
  }
  // Each call plants the edition again and judges a new record, so one test can try several hashes
  // without carrying over an earlier result. The 32-bit path names System32 although the file lies
  // in SysWOW64, so finding it depends on redirection.
  bool Applicable(const std::string& hash32,
                  const std::string& hash64,
                  int msi = -1,
                  const char16_t* path64 = u"C:\\Windows\\System32\\Quillmark\\Player64.ocx") {
    Install({"ActiveX", u"31.0.0.153", u"C:\\Windows\\System32\\Quillmark\\Player32.ocx", path64,
             -1, msi, -1});
    auto record = Create(PlayerEdition::kActiveX, 32, 33);
    SetPatchCandidate(*record, hash32, hash64, u"32.0.0.1");
    UpdatePatchApplicable(*record);
    return record->patchApplicable;
  }
};

TEST_F(PatchApplicableTest, On32BitWindowsOnlyThe32BitFileCounts) {
  SetFacts(3, false);
  EXPECT_TRUE(Applicable(kHashA, "whatever"));
  // The second hash does match the 64-bit file, but it can't make up for the wrong first one.
  EXPECT_FALSE(Applicable(kHashB, kHashB));
}

TEST_F(PatchApplicableTest, On64BitWindowsBothFilesMustMatch) {
  SetFacts(3, true);
  EXPECT_FALSE(Applicable(kHashA, kHashB, -1, u""));  // no 64-bit player path
  // Succeeds only if the real System32 file is hashed; the decoy's content would give another
  // hash. The two lines below each spoil one side.
  EXPECT_TRUE(Applicable(kHashA, kHashB));
  EXPECT_FALSE(Applicable(kHashA, kHashA));
  EXPECT_FALSE(Applicable(kHashB, kHashB));
}

TEST_F(PatchApplicableTest, UppercaseHashesAndMsiInstallsNeverMatch) {
  SetFacts(3, false);
  std::string upper = kHashA;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(Applicable(upper, kHashB));
  EXPECT_FALSE(Applicable(kHashA, kHashB, 1));
  EXPECT_TRUE(Applicable(kHashA, kHashB, 0));
  // One extra character must fail, so the comparison covers the full length and not just a prefix.
  EXPECT_FALSE(Applicable(std::string(kHashA) + "0", kHashB));
}

TEST_F(PatchApplicableTest, AFileThatCannotBeHashedIsLoggedAndNeverMatches) {
  SetFacts(3, false);
  Install(
      {"Plugin", u"31.0.0.153", u"C:\\Windows\\System32\\Quillmark\\missing.dll", u"", -1, -1, -1});
  auto record = Create(PlayerEdition::kPlugin, 32, 33);
  SetPatchCandidate(*record, kHashA, kHashB, u"32.0.0.1");
  ClearLog();
  UpdatePatchApplicable(*record);
  EXPECT_FALSE(record->patchApplicable);
  // The second number is the Windows error for a file that was not found.
  EXPECT_EQ(LogMessages(), std::vector<std::u16string>{u"1151 2"});
}

}  // namespace
}  // namespace glint::testing
