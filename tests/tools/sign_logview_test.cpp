// glint-sign never produces an artefact from an input it could not read and gives every
// certificate its own serial; glint-logview refuses what is not an install log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace glint::testing {
namespace {

// Runs the built glint-sign and glint-logview programs as a user would and judges them by exit
// code, printed text and the files they leave behind. Each test works in a folder under the
// fixture's machine root, which it must create before a tool writes there. Certificates are issued
// from the development CA in the build tree, so that key and certificate must exist before the
// tests run. The serial test reads the issued files back and parses them with CryptoAPI instead of
// relying on the tool's output.
class SigningToolTest : public MachineTest {
 protected:
  ProgramRun Sign(const std::vector<std::string>& args) {
    return RunBuiltProgram(BuiltProgram("glint-sign"), args, ProgramOptions{});
  }
  std::filesystem::path Work(const std::string& name) { return machine_root() / "work" / name; }
  std::string ca_key = std::string(GLINT_BUILD_DIR) + "/dev-ca/ca.key";
  std::string ca_cert = std::string(GLINT_BUILD_DIR) + "/dev-ca/ca.der";
};

TEST_F(SigningToolTest, MissingInputIsNamedAndNothingIsWritten) {
  std::filesystem::create_directories(Work(""));
  // A real key and certificate come first, so the missing input is the only thing wrong with the
  // sign run below.
  ASSERT_EQ(Sign({"issue", "--ca-key", ca_key, "--ca-cert", ca_cert, "--name", "Signer",
                  "--out-key", Work("s.key").string(), "--out-cert", Work("s.der").string()})
                .exit_code,
            0);
  auto run = Sign({"sign", "--key", Work("s.key").string(), "--cert", Work("s.der").string(),
                   "--in", Work("typo.exe").string(), "--out", Work("signed.p7").string()});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.output.find("no file " + Work("typo.exe").string()), std::string::npos)
      << run.output;
  EXPECT_FALSE(std::filesystem::exists(Work("signed.p7")));
  // A folder is not content either.
  run = Sign({"sign", "--key", Work("s.key").string(), "--cert", Work("s.der").string(), "--in",
              Work("").string(), "--out", Work("signed.p7").string()});
  EXPECT_EQ(run.exit_code, 2);
  // Both runs name the same output, so this check means something only because the file was
  // already absent after the first run.
  EXPECT_FALSE(std::filesystem::exists(Work("signed.p7")));
}

// Returns an empty vector when the bytes do not parse as a certificate, so callers must check for
// that before comparing serials.
std::vector<BYTE> SerialOf(const std::string& der) {
  PCCERT_CONTEXT context = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (context == nullptr)
    return {};
  const CRYPT_INTEGER_BLOB& blob = context->pCertInfo->SerialNumber;
  // The blob points into memory the context owns, so the bytes are copied before the context is
  // freed.
  std::vector<BYTE> serial(blob.pbData, blob.pbData + blob.cbData);
  CertFreeCertificateContext(context);
  return serial;
}

// Certificates issued within one second (a test making a chain) still differ in serial.
TEST_F(SigningToolTest, SerialsAreUniqueWithinOneSecond) {
  std::filesystem::create_directories(Work(""));
  std::vector<std::vector<BYTE>> serials;
  for (int i = 0; i < 3; ++i) {
    std::string cert = Work("c" + std::to_string(i) + ".der").string();
    ASSERT_EQ(Sign({"issue", "--ca-key", ca_key, "--ca-cert", ca_cert, "--name", "Same",
                    "--out-key", Work("k.key").string(), "--out-cert", cert})
                  .exit_code,
              0);
    serials.push_back(SerialOf(ReadHostFile(cert)));
    // An unparsed certificate yields an empty serial, which would differ from a real one and let
    // the comparisons below pass.
    ASSERT_FALSE(serials.back().empty());
  }
  EXPECT_NE(serials[0], serials[1]);
  EXPECT_NE(serials[1], serials[2]);
  // Neighbours alone would miss a serial that returns after one step, such as A, B, A.
  EXPECT_NE(serials[0], serials[2]);
}

TEST_F(SigningToolTest, LogViewerRefusesWhatIsNotAnInstallLog) {
  auto view = [](const std::filesystem::path& file) {
    return RunBuiltProgram(BuiltProgram("glint-logview"), {file.string()}, ProgramOptions{});
  };
  std::filesystem::create_directories(Work("folder"));
  auto run = view(Work("folder"));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.output.find("is a folder, not a file"), std::string::npos) << run.output;
  WriteHostFile(Work("utf8.log"), "2026-12-15+9-7-3.45 [info] 1617 C:\\x.exe\r\n");
  run = view(Work("utf8.log"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find(Work("utf8.log").string() + " is not an install log"),
            std::string::npos)
      << run.output;
  // The real thing, with an error that the shared table names and explains.
  std::string line =
      "2026-12-15+9-7-3.45 [error] 1226 1062\r\n2026-12-15+9-7-3.46 [error] 1305 13\r\n";
  std::string utf16;
  // A zero after each byte makes UTF-16LE, so 'e' becomes 65 00; this holds only while the line is
  // plain ASCII.
  for (char c : line) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  WriteHostFile(Work("good.log"), utf16);
  run = view(Work("good.log"));
  EXPECT_EQ(run.exit_code, 0);
  // The name belongs to 1062, the last field of the first line; 13 in the second gives
  // ERROR_INVALID_DATA.
  EXPECT_NE(run.output.find("[ERROR_SERVICE_NOT_ACTIVE] (the service has not been started)"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("a policy save was refused"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("[ERROR_INVALID_DATA]"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace glint::testing
