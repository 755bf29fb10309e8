/*
 * Builds the simulated machine an update test runs on, triggers runs, and reads back what they
 * left. Setup writes a policy and starts the download host; a test then seeds registry values and
 * served files, calls RunOnce, and inspects the state values, policy and log. Seeding has to come
 * before RunOnce, which creates the context and runs the update in one go. The registry helpers
 * all use the 32-bit view, and the policy and install log share policy_folder_.
 */
#include "tests/update/update_run_fixture.h"

#include "common/install_log.h"
#include "common/policy_file.h"
#include "common/wide_text.h"
#include "platform/advapi32/registry.h"
#include "platform/machine/clock.h"
#include "platform/windows.h"
#include "tests/support/test_pki.h"
#include "update/engine/update_run.h"
#include "update/engine/update_run_context.h"

namespace glint::testing {
namespace {

constexpr const char16_t* kStateKey = u"SOFTWARE\\Quillmark\\GlintPlayerSAU";
constexpr const char* kPrefix = "/pub/glintplayer/update/current/sau/";

}  // namespace

void UpdateRunTest::SetUp() {
  MachineTest::SetUp();
  RunAs32Bit(true);
  ResetPolicyFilePathForTesting();
  ResetVerboseLoggingForTesting();
  DestroyUpdateRunContext();
  // A 32-bit program's System32 is redirected to SysWOW64, so its files are placed there directly.
  policy_folder_ = machine_root() / "drive_c/Windows/SysWOW64/Quillmk/Glint";
  std::filesystem::create_directories(policy_folder_);
  WritePolicy("SilentAutoUpdateEnable=1\r\nSilentAutoUpdateVerboseLogging=1\r\n");
  host_ = std::make_unique<TestHost>(TestHostOptions{{WideToUtf8(DefaultDownloadHost())}, true});
  ASSERT_TRUE(host_->Start());
  host_->AllowAnyRequests();
}

void UpdateRunTest::TearDown() {
  // GoogleTest calls TearDown even when SetUp failed, so host_ may still be null.
  if (host_)
    host_->Stop();
  DestroyUpdateRunContext();
  ResetVerboseLoggingForTesting();
  MachineTest::TearDown();
}

void UpdateRunTest::InstallEdition(const std::string& edition,
                                   const std::string& version,
                                   const std::string& player_path) {
  HKEY key = nullptr;
  std::u16string name = u"SOFTWARE\\Quillmark\\GlintPlayer" + Utf8ToWide(edition);
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0,
                            KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (auto [value_name, text] : {std::pair{u"Version", Utf8ToWide(version)},
                                  std::pair{u"PlayerPath", Utf8ToWide(player_path)}}) {
    ASSERT_EQ(
        RegSetValueExW(key, value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * 2)),
        ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

// A missing key, a missing value and one longer than 8 bytes all give nullopt. The value's type is
// not asked for, so DWORD and QWORD values both read.
std::optional<std::uint64_t> UpdateRunTest::StateValue(const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStateKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS)
    return std::nullopt;
  std::uint64_t value = 0;
  DWORD size = sizeof(value);
  LSTATUS status =
      RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS)
    return std::nullopt;
  // A DWORD fills only the low four bytes of the little-endian buffer; the returned size tells the
  // two widths apart.
  return size == 4 ? (value & 0xFFFFFFFF) : value;
}

void UpdateRunTest::SetStateDword(const char16_t* name, std::uint32_t value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kStateKey, 0, nullptr, 0,
                            KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void UpdateRunTest::WritePolicy(const std::string& text) {
  WriteHostFile(policy_folder_ / "mms.cfg", text);
}

std::string UpdateRunTest::ReadPolicy() {
  return ReadHostFile(policy_folder_ / "mms.cfg");
}

// `latest` must have four dotted parts, since parts[0] to parts[3] are indexed unchecked.
void UpdateRunTest::ServeManifests(const std::string& latest, int check_frequency) {
  std::string prefix = kPrefix;
  host_->AddFile(prefix + "currentmajor.xml",
                 "<version><Player major=\"32\" majorBeta=\"33\" loudVer=\"31.0.0.160\" "
                 "loudVerBeta=\"33.0.0.1\"/></version>");
  std::string numbers;
  {
    std::vector<std::string> parts;
    std::string part;
    // The added dot flushes the last part: "32.0.0.100." splits into 32, 0, 0 and 100.
    for (char c : latest + ".") {
      if (c == '.') {
        parts.push_back(part);
        part.clear();
      } else {
        part += c;
      }
    }
    numbers = "major=\"" + parts[0] + "\" minor=\"" + parts[1] + "\" buildMajor=\"" + parts[2] +
              "\" buildMinor=\"" + parts[3] + "\"";
  }
  for (const char* folder : {"31", "32"}) {
    host_->AddFile(prefix + folder + "/xml/version.xml",
                   "<version><ActiveX " + numbers + "/><Plugin " + numbers + "/><Pepper " +
                       numbers + "/><SAUConfig checkFrequency=\"" +
                       std::to_string(check_frequency) + "\"/></version>");
    std::string zeros(64, '0');
    host_->AddFile(prefix + folder + "/xml/patch.xml",
                   "<patch><ActiveX hash32=\"" + zeros + "\" hash64=\"" + zeros +
                       "\" path=\"p1\"/><Plugin hash32=\"" + zeros + "\" hash64=\"" + zeros +
                       "\" path=\"p1\"/><Pepper hash32=\"" + zeros + "\" hash64=\"" + zeros +
                       "\" path=\"p1\"/></patch>");
  }
}

std::string UpdateRunTest::SignedInstaller(const std::string& content) {
  auto ca = DevelopmentCa();
  // ASSERT_TRUE cannot be used in a function returning a value, so failure yields an empty
  // message, which ServeSignedInstaller turns into a fatal one.
  EXPECT_TRUE(ca.has_value()) << "the build made no development CA";
  if (!ca)
    return {};
  // The certificate is dated by the emulated clock, converted from nanoseconds to seconds, so that
  // it is valid at the machine's own time.
  std::int64_t now = machine::EmulatedNowNs() / 1000000000;
  Identity signer =
      IssueCertificate(*ca, "Installer Signer", CertKind::kEndEntity, ValidAround(now));
  return SignContent(content, signer, {signer});
}

void UpdateRunTest::ServeSignedInstaller(const std::string& url_path, const std::string& content) {
  std::string message = SignedInstaller(content);
  ASSERT_FALSE(message.empty());
  host_->AddFile(url_path, message);
}

std::string UpdateRunTest::RecordingInstaller() const {
  // The first redirect truncates and the second appends, so the command line is complete once the
  // record holds one newline, which is what tests wait for.
  return "#!/bin/sh\necho \"$0 $*\" > '" + installer_record().string() + "'\npwd >> '" +
         installer_record().string() + "'\n";
}

void UpdateRunTest::RunOnce() {
  ASSERT_NE(CreateUpdateRunContext(u"C:\\Windows\\SysWOW64\\GlintPlayerUpdateService.exe"),
            nullptr);
  RunUpdate();
}

// Clearing the attempts matters in tests that loop over many cases: a run that starts with 7
// stored switches to notification mode instead of downloading.
void UpdateRunTest::MakeDueAgain() {
  std::filesystem::remove(policy_folder_ / "GlintInstall32.log");
  SetStateDword(u"LastUpdateCheck", 0);
  SetStateDword(u"UpdateAttempts", 0);
}

std::u16string UpdateRunTest::LogText() {
  std::u16string text = DecodeUtf16Le(ReadHostFile(policy_folder_ / "GlintInstall32.log"));
  return text;
}

std::vector<int> UpdateRunTest::LoggedCodes() {
  std::vector<int> codes;
  std::u16string text = LogText();
  std::size_t at = 0;
  // Only a number directly after "] " counts: "] 1212 112" yields 1212, and the error 112 is
  // skipped. Digits must be followed by a space or carriage return, so a message starting with
  // other text adds nothing.
  while ((at = text.find(u"] ", at)) != std::u16string::npos) {
    at += 2;
    int code = 0;
    bool digits = false;
    while (at < text.size() && text[at] >= u'0' && text[at] <= u'9') {
      code = code * 10 + (text[at++] - u'0');
      digits = true;
    }
    if (digits && at < text.size() && (text[at] == u' ' || text[at] == u'\r'))
      codes.push_back(code);
  }
  return codes;
}

}  // namespace glint::testing
