// glint-sign issue takes a certificate's validity from the machine it is meant for, never from
// the host's date, and refuses bounds that make no certificate.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/machine/clock.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace glint::testing {
namespace {

constexpr std::int64_t kDay = 86400;
// Far from any host date a test runs on, in either direction: a tool that read the host's
// clock would miss it by years.
constexpr std::int64_t kMachineNow = 1930824000;  // 2031-03-09 12:00:00 UTC
constexpr std::int64_t kFileTimeEpochOffset = 11644473600;

std::int64_t UnixSeconds(const FILETIME& time) {
  std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10000000) - kFileTimeEpochOffset;
}

class SignValidityTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(machine::SetClockScale(1e-9));  // the machine's clock all but stands still
    ASSERT_TRUE(machine::SetClock(kMachineNow * 1000000000LL));
    std::filesystem::create_directories(machine_root() / "work");
  }
  std::string Work(const std::string& name) { return (machine_root() / "work" / name).string(); }
  ProgramRun Issue(std::vector<std::string> extra) {
    std::vector<std::string> args = {"issue",       "--ca-key",   ca_key_,      "--ca-cert",
                                     ca_cert_,      "--name",     "Signer",     "--out-key",
                                     Work("s.key"), "--out-cert", Work("s.der")};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunBuiltProgram(BuiltProgram("glint-sign"), args, ProgramOptions{});
  }
  // The validity of the certificate written, in seconds since 1970.
  std::pair<std::int64_t, std::int64_t> IssuedValidity() {
    std::string der = ReadHostFile(Work("s.der"));
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                     static_cast<DWORD>(der.size()));
    if (context == nullptr)
      return {0, 0};
    std::pair<std::int64_t, std::int64_t> validity = {UnixSeconds(context->pCertInfo->NotBefore),
                                                      UnixSeconds(context->pCertInfo->NotAfter)};
    CertFreeCertificateContext(context);
    return validity;
  }

 private:
  std::string ca_key_ = std::string(GLINT_BUILD_DIR) + "/dev-ca/ca.key";
  std::string ca_cert_ = std::string(GLINT_BUILD_DIR) + "/dev-ca/ca.der";
};

TEST_F(SignValidityTest, ValidityComesFromTheMachineClockOrTheGivenBounds) {
  struct Case {
    std::vector<std::string> options;  // "MACHINE" stands for this test's machine folder
    std::int64_t not_before;
    std::int64_t not_after;
  };
  const std::vector<Case> cases = {
      {{"--machine", "MACHINE"}, kMachineNow - kDay, kMachineNow + 365 * kDay},
      {{"--machine", "MACHINE", "--days", "3"}, kMachineNow - kDay, kMachineNow + 3 * kDay},
      {{"--machine", "MACHINE", "--not-before", "2031-03-09T11:00:00Z"},
       kMachineNow - 3600,
       kMachineNow + 365 * kDay},
      // Explicit bounds need no machine at all.
      {{"--not-before", "2020-01-01T00:00:00Z", "--not-after", "2020-01-02T00:00:00Z"},
       1577836800,
       1577923200},
  };
  for (const auto& c : cases) {
    std::vector<std::string> options = c.options;
    for (auto& option : options)
      if (option == "MACHINE")
        option = machine_root().string();
    std::string label = ::testing::PrintToString(c.options);
    auto run = Issue(options);
    ASSERT_EQ(run.exit_code, 0) << label << run.output;
    auto [not_before, not_after] = IssuedValidity();
    EXPECT_EQ(not_before, c.not_before) << label;
    EXPECT_EQ(not_after, c.not_after) << label;
  }
}

// Nothing is written for bounds that make no certificate, or a machine that is not there.
TEST_F(SignValidityTest, ImpossibleBoundsAndMissingMachinesAreUsageErrors) {
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  std::string no_machine = (machine_root() / "work" / "none").string();
  const std::vector<Case> cases = {
      {{"--not-before", "2031-03-09T12:00:00Z", "--not-after", "2031-03-09T12:00:00Z"},
       "before it begins"},
      {{"--machine", machine_root().string(), "--not-before", "2032-01-01T00:00:00Z", "--days",
        "1"},
       "before it begins"},
      {{"--machine", no_machine}, "no machine at " + no_machine},
      {{"--not-after", "2031-02-30T00:00:00Z"}, "2031-02-30"},
      {{"--days", "3", "--not-after", "2032-01-01T00:00:00Z"}, "excludes"},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.options);
    auto run = Issue(c.options);
    EXPECT_EQ(run.exit_code, 2) << label << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << label << run.output;
    EXPECT_FALSE(std::filesystem::exists(Work("s.der"))) << label;
    EXPECT_FALSE(std::filesystem::exists(Work("s.key"))) << label;
  }
}

}  // namespace
}  // namespace glint::testing
