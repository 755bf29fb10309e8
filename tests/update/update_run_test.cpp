// One update run on a machine with a real download host: what it decides, what it leaves in the
// registry and the policy file, what it logs, and the installer it starts.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/mount.h>

#include <algorithm>
#include <optional>

#include "common/install_log.h"
#include "common/wide_text.h"
#include "platform/advapi32/registry.h"
#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"
#include "platform/windows.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_pki.h"
#include "tests/update/update_run_fixture.h"

namespace glint::testing {
namespace {

constexpr const char* kPluginInstaller =
    "/pub/glintplayer/update/current/sau/31/install/install_all_win_pl_sgn.z";

bool Contains(const std::vector<int>& codes, std::initializer_list<int> wanted) {
  auto at = codes.begin();
  for (int code : wanted) {
    at = std::find(at, codes.end(), code);
    if (at == codes.end())
      return false;
    ++at;
  }
  return true;
}

std::uint64_t NowFileTime() {
  return static_cast<std::uint64_t>(machine::EmulatedNowNs() / 100 + 116444736000000000LL);
}

TEST_F(UpdateRunTest, PolicyGateLeavesEverythingAlone) {
  struct Case {
    const char* policy;
    std::vector<int> codes;
  } cases[] = {
      {"SilentAutoUpdateVerboseLogging=1\r\n", {1614, 1616, 1608, 1612}},
      {"SilentAutoUpdateVerboseLogging=1\r\nAutoUpdateDisable=1\r\nSilentAutoUpdateEnable=1\r\n",
       {1613, 1615, 1608, 1612}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(policy_folder_ / "GlintInstall32.log");
    WritePolicy(c.policy);
    RunOnce();
    EXPECT_EQ(LoggedCodes(), c.codes) << c.policy;
    EXPECT_FALSE(StateValue(u"LastUpdateCheck").has_value());
  }
  EXPECT_TRUE(host_->Requests().empty());
}

TEST_F(UpdateRunTest, ACheckThatIsNotDueMakesNoRequest) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillmark\\GlintPlayerSAU", 0, nullptr,
                            0, KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::uint64_t now = NowFileTime();
  RegSetValueExW(key, u"LastUpdateCheck", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&now), 8);
  RegCloseKey(key);
  RunOnce();
  EXPECT_EQ(LoggedCodes(), (std::vector<int>{1614, 1615, 1608, 1612}));
  EXPECT_TRUE(host_->Requests().empty());
  EXPECT_EQ(StateValue(u"LastUpdateCheck"), now);
}

TEST_F(UpdateRunTest, AnUnavailableCurrentMajorManifestStampsTheCheckWithOneDay) {
  // Nothing served: the host's 404 page is read as the manifest and fails to parse.
  RunOnce();
  EXPECT_TRUE(Contains(LoggedCodes(), {1608, 1631, 1476, 1432, 1612}));
  EXPECT_EQ(StateValue(u"CheckFrequency"), 1u);
  ASSERT_TRUE(StateValue(u"LastUpdateCheck").has_value());
  EXPECT_LE(*StateValue(u"LastUpdateCheck"), NowFileTime());
  EXPECT_FALSE(StateValue(u"UpdateAttempts").has_value());
}

TEST_F(UpdateRunTest, NothingToUpdateStoresTheManifestsFrequency) {
  ServeManifests("32.0.0.100", 3);
  InstallEdition("Plugin", "32.0.0.100");
  RunOnce();
  std::vector<int> codes = LoggedCodes();
  EXPECT_TRUE(Contains(codes, {1608, 1631, 1630, 1612}));
  EXPECT_FALSE(Contains(codes, {1632}));
  EXPECT_EQ(StateValue(u"CheckFrequency"), 3u);
  EXPECT_TRUE(StateValue(u"LastUpdateCheck").has_value());
  EXPECT_FALSE(StateValue(u"UpdateAttempts").has_value());
}

TEST_F(UpdateRunTest, AnOutOfDateEditionGetsItsInstallerStarted) {
  ServeManifests();
  InstallEdition("Plugin", "31.0.0.153");
  std::string installer = RecordingInstaller();
  ServeSignedInstaller(kPluginInstaller, installer);
  RunOnce();
  EXPECT_TRUE(Contains(LoggedCodes(), {1608, 1632, 1601, 1602, 1610, 1612}))
      << WideToUtf8(LogText());
  EXPECT_EQ(StateValue(u"UpdateAttempts"), 1u);
  EXPECT_FALSE(StateValue(u"LastUpdateCheck").has_value());  // the next run checks again at once
  EXPECT_EQ(ReadHostFile(policy_folder_.parent_path().parent_path() / "GlintPlayerInstaller.exe"),
            installer);
  ASSERT_TRUE(
      WaitUntil([&] { return ReadHostFile(installer_record()).find('\n') != std::string::npos; }));
  std::string record = ReadHostFile(installer_record());
  EXPECT_NE(record.find("GlintPlayerInstaller.exe -install -iv 9"), std::string::npos) << record;
}

TEST_F(UpdateRunTest, ARejectedSignatureWritesNothingAndCountsTheAttempt) {
  ServeManifests();
  InstallEdition("Plugin", "31.0.0.153");
  host_->AddFile(kPluginInstaller, "#!/bin/sh\necho not signed\n");
  std::filesystem::path existing =
      policy_folder_.parent_path().parent_path() / "GlintPlayerInstaller.exe";
  WriteHostFile(existing, "previous installer");
  RunOnce();
  EXPECT_TRUE(Contains(LoggedCodes(), {1601, 1217, 1300, 1612}));
  EXPECT_EQ(ReadHostFile(existing), "previous installer");
  EXPECT_EQ(StateValue(u"UpdateAttempts"), 1u);
  EXPECT_EQ(StateValue(u"CheckFrequency"), 2u);
  EXPECT_TRUE(StateValue(u"LastUpdateCheck").has_value());
}

TEST_F(UpdateRunTest, TheSeventhAttemptIsTheLastBeforeNotificationMode) {
  ServeManifests();
  InstallEdition("Plugin", "31.0.0.153");
  host_->AddFile(kPluginInstaller, "not signed");
  SetStateDword(u"UpdateAttempts", 6);
  RunOnce();
  EXPECT_EQ(StateValue(u"UpdateAttempts"), 7u);
  EXPECT_FALSE(Contains(LoggedCodes(), {1301}));

  SetStateDword(u"LastUpdateCheck", 0);  // due again
  std::filesystem::remove(policy_folder_ / "GlintInstall32.log");
  RunOnce();
  std::vector<int> codes = LoggedCodes();
  EXPECT_TRUE(Contains(codes, {1608, 1301, 1612}));
  EXPECT_FALSE(Contains(codes, {1601}));  // no download
  EXPECT_EQ(StateValue(u"UpdateAttempts"), 7u);
  EXPECT_EQ(
      ReadPolicy(),
      "SilentAutoUpdateEnable=0\r\nSilentAutoUpdateVerboseLogging=1\r\nAutoUpdateDisable=0\r\n");
}

TEST_F(UpdateRunTest, TheAttemptLimitSwitchesModesEvenWhenEverythingIsCurrent) {
  ServeManifests();
  InstallEdition("Plugin", "32.0.0.100");
  SetStateDword(u"UpdateAttempts", 7);
  // The administrator's file: only the line of each key the switch sets changes.
  const std::string before =
      "# fleet policy\r\n\nSilentAutoUpdateEnable = 1 \nPlayerSetting=caf\xC3\xA9\r\n"
      "Empty=\r\nSilentAutoUpdateVerboseLogging=1";
  WritePolicy(before);
  RunOnce();
  EXPECT_TRUE(Contains(LoggedCodes(), {1301}));
  EXPECT_EQ(ReadPolicy(),
            "# fleet policy\r\n\nSilentAutoUpdateEnable=0\nPlayerSetting=caf\xC3\xA9\r\n"
            "Empty=\r\nSilentAutoUpdateVerboseLogging=1\r\nAutoUpdateDisable=0\r\n");
}

TEST_F(UpdateRunTest, APatchThatFitsTheInstalledFilesIsStartedWithItsOwnCommandLine) {
  std::string player = "the installed player file";
  WriteHostFile(machine_root() / "drive_c/Windows/SysWOW64/Quillmk/Glint/Player.ocx", player);
  WriteHostFile(machine_root() / "drive_c/Windows/System32/Quillmk/Glint/Player.ocx", player);
  InstallEdition("Plugin", "31.0.0.153", "C:\\Windows\\System32\\Quillmk\\Glint\\Player.ocx");
  HKEY key = nullptr;  // the 64-bit view names the native copy
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillmark\\GlintPlayerPlugin", 0,
                            nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::u16string path = u"C:\\Windows\\System32\\Quillmk\\Glint\\Player.ocx";
  RegSetValueExW(key, u"PlayerPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                 static_cast<DWORD>((path.size() + 1) * 2));
  RegCloseKey(key);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(player.data()), player.size(), digest);
  std::string hash;
  for (unsigned char b : digest) {
    hash += "0123456789abcdef"[b >> 4];
    hash += "0123456789abcdef"[b & 15];
  }
  ServeManifests();
  host_->AddFile("/pub/glintplayer/update/current/sau/31/xml/patch.xml",
                 "<patch><Plugin hash32=\"" + std::string(64, 'a') +
                     "\" hash64=\"x\" path=\"old\"/></patch>"
                     "<patch><Plugin hash32=\"" +
                     hash + "\" hash64=\"" + hash + "\" path=\"p7\"/></patch>");
  ServeSignedInstaller(
      "/pub/glintplayer/update/current/sau/31/install/patch/p7/patch_all_win_pl_sgn.z",
      RecordingInstaller());
  RunOnce();
  EXPECT_TRUE(Contains(LoggedCodes(), {1637, 1602, 1610})) << WideToUtf8(LogText());
  ASSERT_TRUE(
      WaitUntil([&] { return ReadHostFile(installer_record()).find('\n') != std::string::npos; }));
  EXPECT_NE(ReadHostFile(installer_record()).find("GlintPlayerInstaller.exe -install -iv 11"),
            std::string::npos);
}

// What a failed download leaves in the temporary folder: nothing (the private folder is named by a
// braced GUID, or after a "GPI" temporary file).
bool DownloadLeftovers(const std::filesystem::path& temp) {
  for (const auto& entry : std::filesystem::directory_iterator(temp)) {
    std::string name = entry.path().filename().string();
    if (name.front() == '{' || name.rfind("GPI", 0) == 0)
      return true;
  }
  return false;
}

TEST_F(UpdateRunTest, ADownloadCutOffMidBodyLeavesNothingBehind) {
  ServeManifests();
  InstallEdition("Plugin", "31.0.0.153");
  ServeSignedInstaller(kPluginInstaller, std::string(200000, 'x'));
  host_->AddRule(kPluginInstaller, "close-after", "1000");
  RunOnce();
  // WinHTTP reports a connection dropped mid-body when asked for more data (1209) or while
  // reading (1211), depending on where the transfer stood.
  std::vector<int> codes = LoggedCodes();
  EXPECT_TRUE(Contains(codes, {1601, 1209, 1300}) || Contains(codes, {1601, 1211, 1300}))
      << WideToUtf8(LogText());
  EXPECT_FALSE(DownloadLeftovers(temp_folder()));
}

// A write that fails (a full disk) removes what the download wrote: the partial file with its
// private folder, or the installer file it had created. The log codes stay those of the failure.
TEST_F(UpdateRunTest, FailedWritesRemoveWhatTheyWrote) {
  struct Case {
    const char* match;
    const char16_t* line;
  } cases[] = {{"gpi.tmp", u"1212 112"}, {"content.tmp", u"1216 112"}};
  ServeManifests();
  InstallEdition("Plugin", "31.0.0.153");
  ServeSignedInstaller(kPluginInstaller, RecordingInstaller());
  const std::filesystem::path installer = installed_installer();
  for (const auto& c : cases) {
    std::filesystem::remove(policy_folder_ / "GlintInstall32.log");
    SetStateDword(u"LastUpdateCheck", 0);
    ASSERT_TRUE(machine::ClearFaults());
    ASSERT_TRUE(machine::AddFault({"WriteFile", 112, 0, 1, "", c.match}));
    RunOnce();
    EXPECT_NE(LogText().find(c.line), std::u16string::npos) << WideToUtf8(LogText());
    EXPECT_FALSE(DownloadLeftovers(temp_folder())) << c.match;
    EXPECT_FALSE(std::filesystem::exists(installer)) << c.match;
    EXPECT_NE(StateValue(u"LastUpdateCheck").value_or(0), 0u) << "the run still stamps its check";
  }
}

// The same on a machine whose temporary folder lies on a file system too small for the
// download: the disk is as free afterwards as before, and the run's own state is written.
TEST_F(UpdateRunTest, ADownloadThatFillsTheDiskFreesItAgain) {
  const std::filesystem::path temp = temp_folder();
  std::filesystem::create_directories(temp);
  if (::mount("tmpfs", temp.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "a small file system cannot be mounted here (needs CAP_SYS_ADMIN)";
  ServeManifests();
  InstallEdition("Plugin", "31.0.0.153");
  ServeSignedInstaller(kPluginInstaller, std::string(512 * 1024, 'x'));
  RunOnce();
  EXPECT_NE(LogText().find(u"1212 112"), std::u16string::npos) << WideToUtf8(LogText());
  EXPECT_FALSE(DownloadLeftovers(temp));
  EXPECT_NE(StateValue(u"LastUpdateCheck").value_or(0), 0u);
  EXPECT_EQ(::umount2(temp.c_str(), MNT_DETACH), 0);
}

// `installer` padded past one verification piece (1 MiB), so that damage half-way through it lies
// past content already written.
std::string LargerThanOnePiece(const std::string& installer) {
  return installer + std::string(3 << 20, '#');
}

// `message` with the byte half-way through its `content` flipped.
std::string WithContentByteFlipped(std::string message, const std::string& content) {
  message[message.find(content) + content.size() / 2] ^= 1;
  return message;
}

// A download that is damaged after signing is refused while it is verified, with the error of
// the check that failed: nothing is started, the installer's name is not written, and nothing of
// the download stays (the content decoded so far goes with the private folder).
TEST_F(UpdateRunTest, ADamagedInstallerIsRefusedAndLeavesNothing) {
  const std::string content = LargerThanOnePiece(RecordingInstaller());
  const std::string message = SignedInstaller(content);
  ASSERT_FALSE(message.empty());
  const std::string flipped = WithContentByteFlipped(message, content);
  struct Case {
    const char* name;
    std::string served;
    DWORD error;
  } cases[] = {
      {"one byte flipped in the content", flipped, CRYPT_E_HASH_VALUE},
      {"cut short", message.substr(0, message.size() / 2), CRYPT_E_STREAM_INSUFFICIENT_DATA},
      {"bytes after the message", message + "trailing", CRYPT_E_ASN1_CORRUPT},
  };
  ServeManifests();
  InstallEdition("Plugin", "31.0.0.153");
  const std::filesystem::path temp = temp_folder();
  const std::filesystem::path installer = installed_installer();
  for (const auto& c : cases) {
    MakeDueAgain();
    host_->AddFile(kPluginInstaller, c.served);
    RunOnce();
    // The log writes system errors as signed numbers.
    std::u16string expected =
        LogNumber(1217) + u" " + LogNumber(static_cast<std::int32_t>(c.error));
    EXPECT_NE(LogText().find(expected), std::u16string::npos) << c.name << "\n"
                                                              << WideToUtf8(LogText());
    EXPECT_FALSE(std::filesystem::exists(installer)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(installer_record())) << c.name << ": it was started";
    EXPECT_FALSE(DownloadLeftovers(temp)) << c.name;
  }
}

// What the fault plan's "CryptMsgStreamOutput" entry makes crypt32's decoder: one that takes a
// message whole without streaming its content, and whose streamed signature check then fails
// with this error (as Wine's does).
constexpr DWORD kUnstreamedCheckError = static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);

machine::FaultEntry DecoderDoesNotStream() {
  return {"CryptMsgStreamOutput", kUnstreamedCheckError, 0, -1, "", ""};
}

// With a system decoder that does not stream, the download is verified whole, as fully as the
// streamed check would: a good one is installed and started; a tampered or foreign one is
// refused by the whole check (its error, not the streamed check's) and leaves nothing. A
// message the decoder itself refuses, or a decoder that cannot say it holds content, never
// reaches the whole check.
TEST_F(UpdateRunTest, WhereTheDecoderDoesNotStreamTheDownloadIsVerifiedWhole) {
  const std::string content = LargerThanOnePiece(RecordingInstaller());
  const std::string message = SignedInstaller(content);
  ASSERT_FALSE(message.empty());
  const std::string flipped = WithContentByteFlipped(message, content);
  std::int64_t now = machine::EmulatedNowNs() / 1000000000;
  Identity stranger_root = MakeRootCa("Stranger Root", ValidAround(now));
  Identity stranger =
      IssueCertificate(stranger_root, "Installer Signer", CertKind::kEndEntity, ValidAround(now));
  struct Case {
    const char* name;
    std::string served;
    std::optional<machine::FaultEntry> also;
    std::optional<DWORD> error;  // none: installed and started
  } cases[] = {
      {"a good download", message, std::nullopt, std::nullopt},
      {"one byte flipped in the content", flipped, std::nullopt, CRYPT_E_HASH_VALUE},
      // The signer chains, but not to the program's CA: the last check succeeds with its flags
      // set, so no error is left (as in the streamed check).
      {"signed under another CA", SignContent(content, stranger, {stranger, stranger_root}),
       std::nullopt, 0},
      {"cut short", message.substr(0, message.size() / 2), std::nullopt,
       CRYPT_E_STREAM_INSUFFICIENT_DATA},
      {"the content's size unknown", message,
       machine::FaultEntry{"CryptMsgGetParam", 31, 0, 1, "", ""}, kUnstreamedCheckError},
  };
  ServeManifests();
  InstallEdition("Plugin", "31.0.0.153");
  const std::filesystem::path temp = temp_folder();
  const std::filesystem::path installer = installed_installer();
  for (const auto& c : cases) {
    MakeDueAgain();
    std::filesystem::remove(installer);
    std::filesystem::remove(installer_record());
    ASSERT_TRUE(machine::ClearFaults());
    ASSERT_TRUE(machine::AddFault(DecoderDoesNotStream()));
    if (c.also) {
      ASSERT_TRUE(machine::AddFault(*c.also));
    }
    host_->AddFile(kPluginInstaller, c.served);
    RunOnce();
    EXPECT_FALSE(DownloadLeftovers(temp)) << c.name;
    if (!c.error) {
      EXPECT_TRUE(Contains(LoggedCodes(), {1601, 1602, 1610})) << WideToUtf8(LogText());
      EXPECT_EQ(ReadHostFile(installer), content) << c.name;
      EXPECT_TRUE(WaitUntil([&] {
        return ReadHostFile(installer_record()).find('\n') != std::string::npos;
      })) << c.name
          << ": not started";
      continue;
    }
    std::u16string expected =
        LogNumber(1217) + u" " + LogNumber(static_cast<std::int32_t>(*c.error));
    EXPECT_NE(LogText().find(expected), std::u16string::npos) << c.name << "\n"
                                                              << WideToUtf8(LogText());
    EXPECT_FALSE(std::filesystem::exists(installer)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(installer_record())) << c.name << ": it was started";
  }
}

TEST_F(UpdateRunTest, WithoutGuidsThePrivateFolderIsNamedAfterATemporaryFile) {
  ServeManifests();
  InstallEdition("Plugin", "31.0.0.153");
  ServeSignedInstaller(kPluginInstaller, RecordingInstaller());
  ASSERT_TRUE(machine::AddFault({"CoCreateGuid", 0x80004005u, 0, 1, "", ""}));
  RunOnce();
  EXPECT_TRUE(Contains(LoggedCodes(), {1601, 1426, 1602, 1610})) << WideToUtf8(LogText());
  for (const auto& entry : std::filesystem::directory_iterator(temp_folder()))
    EXPECT_NE(entry.path().filename().string().rfind("GPI", 0), 0u)
        << "left behind: " << entry.path();
}

// Every failure reaches its log code through the fault plan, on the streamed check and on the
// whole check that a decoder which does not stream falls back to.
TEST_F(UpdateRunTest, FailuresOfEachDownloadStepAreLoggedWithTheirCodes) {
  struct Case {
    const char* call;
    const char* match;
    int code;
    bool streams = true;
  } cases[] = {
      {"WinHttpSendRequest", "install_all", 1214},
      {"GetTempPathW", "", 1201},
      {"CreateDirectoryW", "Temp", 1206},
      {"CreateFileW", "gpi.tmp", 1207},
      {"WinHttpQueryDataAvailable", "install_all", 1209},
      {"WinHttpReadData", "install_all", 1211},
      {"WriteFile", "gpi.tmp", 1212},
      {"CreateFileW", "content.tmp", 1215},
      {"WriteFile", "content.tmp", 1216},
      {"MoveFileExW", "content.tmp", 1215},
      {"ReadFile", "gpi.tmp", 1217},
      {"CryptMsgOpenToDecode", "", 1217},
      {"CryptMsgUpdate", "", 1217},
      {"CertOpenStore", "", 1217},
      {"CryptMsgGetParam", "", 1217},
      {"CertGetSubjectCertificateFromStore", "", 1217},
      {"CryptMsgControl", "", 1217},
      {"CreateProcessW", "", 1218},
      {"CreateFileMappingW", "", 1217, false},
      {"MapViewOfFile", "", 1217, false},
      {"CryptVerifyMessageSignature", "", 1217, false},
      {"CryptGetMessageCertificates", "", 1217, false},
      {"CertVerifySubjectCertificateContext", "", 1217, false},
      {"WriteFile", "content.tmp", 1216, false},
      {"MoveFileExW", "content.tmp", 1215, false},
  };
  const std::filesystem::path installer = installed_installer();
  ServeManifests();
  InstallEdition("Plugin", "31.0.0.153");
  ServeSignedInstaller(kPluginInstaller, RecordingInstaller());
  for (const auto& c : cases) {
    MakeDueAgain();
    std::filesystem::remove(installer);  // a failed launch leaves the checked installer
    ASSERT_TRUE(machine::ClearFaults());
    if (!c.streams) {
      ASSERT_TRUE(machine::AddFault(DecoderDoesNotStream()));
    }
    ASSERT_TRUE(machine::AddFault({c.call, 31, 0, 1, "", c.match}));
    RunOnce();
    std::u16string expected = LogNumber(c.code) + u" 31";
    EXPECT_NE(LogText().find(expected), std::u16string::npos)
        << c.call << " " << WideToUtf8(LogText());
    EXPECT_TRUE(Contains(LoggedCodes(), {c.code, 1300})) << c.call;
    if (c.code != 1218) {
      EXPECT_FALSE(std::filesystem::exists(installer)) << c.call;
    }
  }
}

TEST_F(UpdateRunTest, APolicyServerDomainSendsEveryRequestThere) {
  TestHost other(TestHostOptions{{"updates.glintplayer.example"}, true});
  ASSERT_TRUE(other.Start());
  other.AllowAnyRequests();
  WritePolicy(
      "SilentAutoUpdateEnable=1\r\nSilentAutoUpdateVerboseLogging=1\r\n"
      "SilentAutoUpdateServerDomain=updates.glintplayer.example\r\n");
  RunOnce();
  EXPECT_NE(LogText().find(u"1629 updates.glintplayer.example"), std::u16string::npos);
  EXPECT_FALSE(other.Requests().empty());
  EXPECT_TRUE(host_->Requests().empty());
  other.Stop();

  std::filesystem::remove(policy_folder_ / "GlintInstall32.log");
  WritePolicy(
      "SilentAutoUpdateEnable=1\r\nSilentAutoUpdateVerboseLogging="
      "1\r\nSilentAutoUpdateServerDomain=\r\n");
  SetStateDword(u"LastUpdateCheck", 0);
  RunOnce();
  EXPECT_EQ(LogText().find(u"1629"), std::u16string::npos);
  EXPECT_FALSE(host_->Requests().empty());
}

}  // namespace
}  // namespace glint::testing
