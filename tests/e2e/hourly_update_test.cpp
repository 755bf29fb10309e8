// The whole road of an update, as real processes on a fresh machine: "-install" registers the
// service and the hourly task; emulated time passes until the task fires; the task's process asks
// the service control manager to start the service; the service's one update run downloads,
// verifies and starts the installer, which records the new version; the service stops.
#include <gtest/gtest.h>

#include "tests/e2e/update_machine.h"
#include "tests/support/test_host.h"
#include "tests/support/test_pki.h"

namespace glint::testing {
namespace {

constexpr const char* kPrefix = kUpdatePrefix;

using HourlyUpdateTest = UpdateMachineTest;

TEST_F(HourlyUpdateTest, TheHourlyTaskUpdatesAnOutOfDatePlugin) {
  InstallPlugin("31.0.0.153");

  TestHost host(TestHostOptions{{GLINT_UPDATE_DOWNLOAD_HOST_UTF8}, true});
  ASSERT_TRUE(host.Start());
  std::string prefix = kPrefix;
  host.AddFile(prefix + "currentmajor.xml",
               "<version><Player major=\"32\" majorBeta=\"33\" loudVer=\"31.0.0.160\"/></version>");
  host.AddFile(prefix + "31/xml/version.xml",
               "<version><Plugin major=\"32\" minor=\"0\" buildMajor=\"0\" buildMinor=\"100\"/>"
               "<SAUConfig checkFrequency=\"2\"/></version>");
  host.AddFile(prefix + "31/xml/patch.xml", "<patch/>");
  std::filesystem::path record = machine_root() / "installer-ran.txt";
  std::string installer = "#!/bin/sh\necho \"$0 $*\" > '" + record.string() + "'\n'" +
                          BuiltProgram("glint-machine").string() + "' --machine '" +
                          machine_root().string() +
                          "' reg add 'HKLM\\SOFTWARE\\Quillmark\\GlintPlayerPlugin' Version REG_SZ "
                          "32.0.0.100 --view 32\n";
  auto ca = DevelopmentCa();
  ASSERT_TRUE(ca.has_value());
  Identity signer = IssueCertificate(*ca, "Installer Signer", CertKind::kEndEntity,
                                     ValidAround(machine::EmulatedNowNs() / 1000000000));
  host.AddFile(prefix + "31/install/install_all_win_pl_sgn.z",
               SignContent(installer, signer, {signer}));
  for (const char* path : {"currentmajor.xml", "31/xml/version.xml", "31/xml/patch.xml",
                           "31/install/install_all_win_pl_sgn.z"})
    host.Expect("GET", prefix + path);

  EXPECT_EQ(Service("-install").exit_code, 0);
  EXPECT_EQ(Service("-setSilentAutoUpdate").exit_code, 0);
  WriteHostFile(glint_folder_ / "mms.cfg",
                ReadHostFile(glint_folder_ / "mms.cfg") + "SilentAutoUpdateVerboseLogging=1\r\n");
  EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));  // demand start, not started

  // An hour of emulated time holds exactly one firing of the hourly trigger.
  ProgramRun advance = Tool({"task", "advance", "1h"});
  ASSERT_TRUE(WaitUntil([&] { return ReadHostFile(record).find("-install") != std::string::npos; },
                        std::chrono::seconds(60)))
      << advance.output << "\nservice state " << ServiceState() << ", install log:\n"
      << Log();
  EXPECT_NE(ReadHostFile(record).find("GlintPlayerInstaller.exe -install -iv 9"),
            std::string::npos);
  ASSERT_TRUE(
      WaitUntil([&] { return ServiceState() == SERVICE_STOPPED; }, std::chrono::seconds(60)));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return RegistryText("HKLM\\SOFTWARE\\Quillmark\\GlintPlayerPlugin").find("32.0.0.100") !=
               std::string::npos;
      },
      std::chrono::seconds(30)));
  std::string state = RegistryText("HKLM\\SOFTWARE\\Quillmark\\GlintPlayerSAU");
  EXPECT_NE(state.find("\"UpdateAttempts\"=dword:00000001"), std::string::npos) << state;

  std::string log = WideToUtf8([&] {
    std::u16string text = DecodeUtf16Le(ReadHostFile(glint_folder_ / "GlintInstall32.log"));
    return text;
  }());
  for (const char* code : {"[info] 1619 1063", "[info] 1604", "[info] 1608", "[info] 1601",
                           "[info] 1602", "[info] 1610", "[info] 1612", "[info] 1620"})
    EXPECT_NE(log.find(code), std::string::npos) << code << "\n" << log;
  host.Stop();
}

}  // namespace
}  // namespace glint::testing
