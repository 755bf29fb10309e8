// Download verification and file hashing: hostile messages are rejected, chains to the CA are
// accepted, hashes equal sha256sum's, and every failure code is reachable through the fault
// plan.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/kernel32/process_state.h"
#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"
#include "platform/windows.h"
#include "resources/ca/embedded_ca.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/test_pki.h"
#include "update/engine/download_verifier.h"

namespace glint::testing {
namespace {

// Held in seconds. The tests build certificate validity around this value and the fixture sets the
// machine clock from it, so both sides move together if it is changed.
constexpr std::int64_t kNow = 1704067200;  // 2024-01-01 00:00 UTC
constexpr const char* kPayload = "MZ installer payload, signed";

// Shared base for the signature and hash tests. It fixes the moment, the process bitness and the
// way failures are injected, so a result depends on the input of a test and not on when or where
// it runs.
class VerificationTest : public MachineTest {
 protected:
  // The base SetUp comes first, since the clock and bitness calls act on the machine it prepares.
  // An ASSERT here ends only this function, and a derived SetUp that called it carries on with its
  // own steps.
  void SetUp() override {
    MachineTest::SetUp();
    // The bypass test depends on this: a 32-bit program on 64-bit Windows has its System32 paths
    // redirected to SysWOW64, and that redirection is what the bypass flag turns off.
    RunAs32Bit(true);
    ASSERT_TRUE(machine::SetClockScale(1e-12));  // the clock all but stands still
    // The clock takes nanoseconds, so the seconds are multiplied by 1,000,000,000. The product,
    // about 1.7e18, still fits a signed 64-bit integer.
    ASSERT_TRUE(machine::SetClock(kNow * 1000000000LL));
  }
  // Plans a failure of one API call: the first `after` matching calls pass, then `times` calls
  // fail with `error`. With after 1 and times 1 only the second matching call fails. A non-empty
  // `match` narrows the fault to calls concerning that name, such as one module or function.
  void Fail(const char* call, DWORD error, const char* match = "", int after = 0, int times = 1) {
    ASSERT_TRUE(machine::AddFault({call, error, after, times, "", match}));
  }
};

// --- Signed messages -------------------------------------------------------------------------

class SignedMessageTest : public VerificationTest {
 protected:
  void SetUp() override {
    VerificationTest::SetUp();
    // The clock was set by the base SetUp just before, and the root is valid around that same
    // moment, so a case about expiry has to bring its own out-of-date certificate.
    root_ = MakeRootCa("Test Download CA", ValidAround(kNow));
    // Kept as a member because the verifiers receive a pointer into these bytes; the string has to
    // outlive every verifier built on it.
    root_der_ = root_.Der();
  }
  // Runs a message through both forms of VerifySignedMessage and returns the verdict of the
  // copying form. Disagreement between the forms is recorded as a test failure in here, so even a
  // call whose result is ignored checks something. Two verifiers' worth of API calls are made per
  // call, which matters when faults are counted.
  bool Verify(const std::string& message, std::string* content = nullptr) {
    DownloadVerifier verifier(reinterpret_cast<const unsigned char*>(root_der_.data()),
                              root_der_.size());
    std::unique_ptr<BYTE[]> buffer;
    // An arbitrary non-zero start value: if a failed verification wrote any length, even 0, the
    // check below would notice.
    DWORD length = 12345;
    bool ok = verifier.VerifySignedMessage(reinterpret_cast<const BYTE*>(message.data()),
                                           static_cast<DWORD>(message.size()), buffer, length);
    if (!ok) {
      EXPECT_EQ(buffer, nullptr);  // nothing handed out
      EXPECT_EQ(length, 12345u);
    } else if (content) {
      *content = std::string(reinterpret_cast<char*>(buffer.get()), length);
    }
    // The form that hands out the content where it lies decides alike and gives the same bytes.
    DownloadVerifier::SignedContent in_place;
    // The content may point into `message`, so it is compared below while the message is still
    // alive.
    bool in_place_ok = verifier.VerifySignedMessage(reinterpret_cast<const BYTE*>(message.data()),
                                                    static_cast<DWORD>(message.size()), in_place);
    // Recorded with EXPECT, so the comparison of the bytes is guarded by both results and the
    // buffers are read only when both forms succeeded.
    EXPECT_EQ(in_place_ok, ok);
    if (ok && in_place_ok) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(in_place.data), in_place.length),
                std::string(reinterpret_cast<char*>(buffer.get()), length));
    }
    if (!in_place_ok) {
      EXPECT_EQ(in_place.data, nullptr);
    }
    return ok;
  }
  // Where the in-place form put the content: inside the message, or in a copy of its own.
  bool ContentInPlace(const std::string& message) {
    DownloadVerifier verifier(reinterpret_cast<const unsigned char*>(root_der_.data()),
                              root_der_.size());
    DownloadVerifier::SignedContent content;
    const auto* begin = reinterpret_cast<const BYTE*>(message.data());
    EXPECT_TRUE(verifier.VerifySignedMessage(begin, static_cast<DWORD>(message.size()), content));
    // True only when the content starts inside the half-open range of the message's bytes and no
    // separate copy is owned.
    return content.data >= begin && content.data < begin + message.size() && !content.owned;
  }
  // Issued directly by the test root. Giving another validity changes just the dates, which lets
  // the expired and early cases differ from a good signer in that one respect.
  Identity Signer(Validity validity = ValidAround(kNow)) {
    return IssueCertificate(root_, "Signer", CertKind::kEndEntity, validity);
  }

  Identity root_;
  std::string root_der_;
};

// Each message is meant to be wrong in one way, with the rest kept sound, so that a rejection
// points at the check named by the case.
TEST_F(SignedMessageTest, HostileDownloadsAreRejected) {
  Identity signer = Signer();
  std::string good = SignContent(kPayload, signer, {signer});
  std::string tampered = good;
  // Flips one bit inside the payload, turning the 'i' (0x69) of "installer" into 'I' (0x49). The
  // length stays the same, so the message still parses and only the content no longer matches what
  // was signed. The search relies on the payload lying in the message as plain text.
  tampered[tampered.find("installer")] ^= 0x20;
  Identity other_root = MakeRootCa("Other CA", ValidAround(kNow));
  Identity stranger =
      IssueCertificate(other_root, "Signer", CertKind::kEndEntity, ValidAround(kNow));
  Identity expired = Signer(ExpiredAt(kNow));
  Identity early = Signer(NotYetValidAt(kNow));
  Identity not_ca = IssueCertificate(root_, "Not a CA", CertKind::kEndEntity, ValidAround(kNow));
  Identity no_flags =
      IssueCertificate(root_, "No flags", CertKind::kNoConstraints, ValidAround(kNow));
  // The signatures link up correctly to the trusted root; what must stop this chain is that its
  // middle certificate is not allowed to issue others.
  Identity under_not_ca =
      IssueCertificate(not_ca, "Signer", CertKind::kEndEntity, ValidAround(kNow));
  Identity under_no_flags =
      IssueCertificate(no_flags, "Signer", CertKind::kEndEntity, ValidAround(kNow));
  // One intermediate more than the look-up budget. Each is issued by the one before it, so front()
  // hangs from the root and back() issues the signer.
  std::vector<Identity> long_chain =
      IssueIntermediates(root_, kChainLookupBudget + 1, ValidAround(kNow));
  Identity deep =
      IssueCertificate(long_chain.back(), "Signer", CertKind::kEndEntity, ValidAround(kNow));
  // Ordered from the signer upwards: the signer, its issuer, and so on to the certificate issued
  // by the root. The full chain is carried, so the rejection cannot come from a missing
  // certificate.
  std::vector<Identity> carried_long = {deep};
  carried_long.insert(carried_long.end(), long_chain.rbegin(), long_chain.rend());
  // Here the signer itself is in date and only its issuer is not, so checking the dates of the
  // signer alone would let the message through.
  Identity expired_intermediate =
      IssueCertificate(root_, "Expired CA", CertKind::kCa, ExpiredAt(kNow));
  Identity under_expired =
      IssueCertificate(expired_intermediate, "Signer", CertKind::kEndEntity, ValidAround(kNow));

  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"not a signed message", "This is not a PKCS #7 message at all."},
      {"truncated", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"content tampered with", tampered},
      {"signed under another root", SignContent(kPayload, stranger, {stranger})},
      {"signer expired", SignContent(kPayload, expired, {expired})},
      {"signer not yet valid", SignContent(kPayload, early, {early})},
      {"signer certificate not carried", SignContent(kPayload, signer, {})},
      {"end-entity certificate used as an issuer",
       SignContent(kPayload, under_not_ca, {under_not_ca, not_ca})},
      {"issuer without basic constraints",
       SignContent(kPayload, under_no_flags, {under_no_flags, no_flags})},
      {"intermediate expired",
       SignContent(kPayload, under_expired, {under_expired, expired_intermediate})},
      {"chain longer than the budget", SignContent(kPayload, deep, carried_long)},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the name tells
  // which one failed.
  for (const auto& c : cases)
    EXPECT_FALSE(Verify(c.message)) << c.name;
}

TEST_F(SignedMessageTest, ChainsToTheCaAreAccepted) {
  Identity signer = Signer();
  std::vector<Identity> three = IssueIntermediates(root_, 3, ValidAround(kNow));
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"signer issued by the CA", SignContent(kPayload, signer, {signer})},
      {"without authenticated attributes", SignContent(kPayload, signer, {signer}, false)},
      {"the CA itself carried", SignContent(kPayload, signer, {signer, root_})},
  };
  for (const auto& c : cases) {
    std::string content;
    EXPECT_TRUE(Verify(c.message, &content)) << c.name;
    EXPECT_EQ(content, kPayload) << c.name;
  }
  // A prefix of the intermediates is itself a complete chain, because the first one is issued by
  // the root. At depth 2 the signer is issued by three[1], which three[0] issued.
  for (int depth = 1; depth <= 3; ++depth) {
    std::vector<Identity> chain(three.begin(), three.begin() + depth);
    Identity leaf =
        IssueCertificate(chain.back(), "Signer", CertKind::kEndEntity, ValidAround(kNow));
    std::vector<Identity> carried = {leaf};
    carried.insert(carried.end(), chain.rbegin(), chain.rend());
    EXPECT_TRUE(Verify(SignContent(kPayload, leaf, carried))) << depth << " intermediates";
    // Carried out of order the walk still finds each issuer by name.
    std::vector<Identity> shuffled(chain.begin(), chain.end());
    // The order is now from the top down with the signer last, for example three[0], three[1],
    // signer at depth 2, so taking the first carried certificate as the signer's would fail.
    shuffled.push_back(leaf);
    EXPECT_TRUE(Verify(SignContent(kPayload, leaf, shuffled))) << depth << " shuffled";
  }
}

// A large download is verified where it lies: a DER message hands out its content in place; a
// form the locator does not read (here an indefinite-length outer sequence, which the decoder
// accepts as BER) is still verified, its content copied out.
TEST_F(SignedMessageTest, TheContentIsHandedOutInPlaceWhereTheFormAllows) {
  Identity signer = Signer();
  std::string der = SignContent(kPayload, signer, {signer});
  EXPECT_TRUE(ContentInPlace(der));
  ASSERT_EQ(static_cast<unsigned char>(der[0]), 0x30);
  // The high bit of the second byte marks a long-form length, whose low seven bits count the
  // length bytes that follow. The header arithmetic below holds only for that form.
  ASSERT_EQ(static_cast<unsigned char>(der[1]) & 0x80, 0x80);
  // Tag byte, length-of-length byte, then the length bytes: a second byte of 0x82 gives 2 + 2 = 4
  // bytes of header.
  std::size_t header = 2 + (static_cast<unsigned char>(der[1]) & 0x7F);
  // Replaces the outer header with a sequence of indefinite length (0x30 0x80) and closes it with
  // two zero bytes, the end-of-contents mark. The inner bytes are unchanged, so the signature
  // still covers the same content.
  std::string ber = std::string("\x30\x80", 2) + der.substr(header) + std::string(2, '\0');
  std::string content;
  // Whether the decoder takes this form is left open; when it does, the content must be right and
  // must not point into the message.
  if (Verify(ber, &content)) {
    EXPECT_EQ(content, kPayload);
    EXPECT_FALSE(ContentInPlace(ber));
  }
  // Bytes after the message are not part of it: the in-place form never hands out a guess.
  Verify(der + "trailing");
}

// The walk makes at most 32 issuer look-ups: a chain of 32 carried intermediates reaches the
// top within the budget; with 33 the walk stops one short of the top, which the CA did not sign.
TEST_F(SignedMessageTest, ChainBudgetBoundary) {
  std::vector<Identity> chain =
      IssueIntermediates(root_, kChainLookupBudget + 1, ValidAround(kNow));
  for (int depth : {kChainLookupBudget, kChainLookupBudget + 1}) {
    // At the budget this drops the last intermediate and the signer hangs from the one before it.
    // Both rounds therefore test complete chains that differ only in length.
    std::vector<Identity> used(chain.begin(), chain.begin() + depth);
    Identity leaf =
        IssueCertificate(used.back(), "Signer", CertKind::kEndEntity, ValidAround(kNow));
    std::vector<Identity> carried = {leaf};
    carried.insert(carried.end(), used.rbegin(), used.rend());
    EXPECT_EQ(Verify(SignContent(kPayload, leaf, carried)), depth == kChainLookupBudget) << depth;
  }
}

TEST_F(SignedMessageTest, MissingModuleOrFunctionFailsVerification) {
  Identity signer = Signer();
  // Signed before any fault is planned, so the faults are left for the verifiers.
  std::string message = SignContent(kPayload, signer, {signer});
  // Twice: Verify checks the copying form and the in-place form, each with a verifier of its own.
  Fail("LoadLibraryW", ERROR_MOD_NOT_FOUND, "crypt32", 0, 2);
  EXPECT_FALSE(Verify(message));
  // Read directly after Verify, whose last verification is the in-place form, before another call
  // can replace the thread's last error.
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  Fail("GetProcAddress", ERROR_PROC_NOT_FOUND, "CertVerifySubjectCertificateContext", 0, 2);
  EXPECT_FALSE(Verify(message));
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // Both faults are used up by now, so the same message passes. This shows that the earlier
  // failures came from the faults, and that a failed load does not stick to later verifiers.
  EXPECT_TRUE(Verify(message));
}

TEST_F(SignedMessageTest, TheEmbeddedCaIsTheBuildsCertificate) {
  std::string embedded(reinterpret_cast<const char*>(EmbeddedCaCertificate()),
                       EmbeddedCaCertificateSize());
  auto dev = DevelopmentCa();
  if (!dev || dev->Der() != embedded)
    GTEST_SKIP() << "a packager's CA certificate is embedded";
  // Ties the test to the exact size of the development certificate; replacing that certificate
  // with one of another size means updating this number.
  EXPECT_EQ(EmbeddedCaCertificateSize(), 999u);
  Identity signer =
      IssueCertificate(*dev, "Release signer", CertKind::kEndEntity, ValidAround(kNow));
  std::string message = SignContent(kPayload, signer, {signer});
  // Built without a certificate, so it has to rely on the embedded one; the signer above was
  // issued by the CA whose bytes were just found equal to it.
  DownloadVerifier verifier;
  std::unique_ptr<BYTE[]> content;
  DWORD length = 0;
  EXPECT_TRUE(verifier.VerifySignedMessage(reinterpret_cast<const BYTE*>(message.data()),
                                           static_cast<DWORD>(message.size()), content, length));
  EXPECT_EQ(length, std::string(kPayload).size());
}

// --- File hashes -----------------------------------------------------------------------------

class FileHashTest : public VerificationTest {
 protected:
  // The hash, or "code error" on failure.
  std::string Hash(const char16_t* path, bool bypass = false) {
    DownloadVerifier verifier;
    // Room for the 64 hex digits of a SHA-256 hash and the terminating zero.
    char hex[65];
    int code = 0;
    DWORD error = 0;
    if (!verifier.ComputeFileSha256(path, bypass, hex, code, error))
      return std::to_string(code) + " " + std::to_string(error);
    return hex;
  }
  // Gives an independent reference by running the host's own tool on the host file, so the
  // expected value shares no code with the verifier.
  static std::string Sha256Sum(const std::filesystem::path& file) {
    std::string command = "sha256sum '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[256] = {};
    // If the command cannot be started or prints nothing, the result is an empty string, which
    // equals neither a hash nor an error text from Hash, so the comparing test fails.
    std::string out = (pipe && std::fgets(line, sizeof(line), pipe)) ? line : "";
    if (pipe)
      ::pclose(pipe);
    // The tool prints the 64 hex digits first and the file name after them; the name is cut off.
    return out.substr(0, 64);
  }
};

TEST_F(FileHashTest, EqualsSha256sumAcrossBlockBoundaries) {
  // One byte, then one short of, exactly at and one past 1024, and last 3,145,735 bytes, a long
  // file that does not end on a 1024-byte boundary.
  for (std::size_t size : {1u, 1023u, 1024u, 1025u, 3u * 1024 * 1024 + 7}) {
    std::string bytes(size, '\0');
    // Since 131 is odd, any 256 consecutive bytes hold every byte value once, and adding the size
    // shifts the pattern between rounds. For size 1025 the bytes start 0x01, 0x84.
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>((i * 131 + size) & 0xFF);
    // The same file under its host name: the verifier opens it by the Windows path while sha256sum
    // needs the host's.
    auto host = HostPath(u"C:\\Windows\\Temp\\file.bin");
    WriteHostFile(host, bytes);
    EXPECT_EQ(Hash(u"C:\\Windows\\Temp\\file.bin"), Sha256Sum(host)) << size;
  }
}

TEST_F(FileHashTest, EmptyOrMissingFileGivesItsCode) {
  WriteHostFile(HostPath(u"C:\\Windows\\Temp\\empty.bin"), "");
  // Only the code is fixed here, not the system error. The space is part of the comparison, so a
  // longer number starting with 1152 would not match.
  EXPECT_EQ(Hash(u"C:\\Windows\\Temp\\empty.bin").substr(0, 5), "1152 ");
  // The file cannot be opened, and the second number is ERROR_FILE_NOT_FOUND (2).
  EXPECT_EQ(Hash(u"C:\\Windows\\Temp\\missing.bin"), "1151 2");
}

TEST_F(FileHashTest, EveryFailureCodeIsReachableThroughTheFaultPlan) {
  // Long enough to be hashed in several pieces: the CryptHashData case lets two calls pass and
  // fails the third, which a very short file might never reach.
  WriteHostFile(HostPath(u"C:\\Windows\\Temp\\file.bin"), std::string(5000, 'x'));
  struct Case {
    const char* call;
    DWORD error;
    const char* match;
    // Choose which call of a series fails. CryptGetHashParam is called twice with a code for each:
    // after 0 yields 1154, after 1 yields 1155. For the bad key set, times 2 makes the second
    // attempt fail as well.
    int after, times;
    bool bypass;
    // The text Hash builds: the verifier's code, a space and the system error in decimal.
    // NTE_BAD_KEYSET, 0x80090016, thus appears as 2148073494.
    std::string expected;
  } cases[] = {
      {"LoadLibraryW", ERROR_MOD_NOT_FOUND, "advapi32", 0, 1, false, "1119 126"},
      {"GetProcAddress", ERROR_PROC_NOT_FOUND, "CryptHashData", 0, 1, false, "1119 127"},
      {"CryptAcquireContextW", NTE_BAD_KEYSET, "", 0, 2, false, "1148 2148073494"},
      {"CryptAcquireContextW", NTE_PROV_DLL_NOT_FOUND, "", 0, 1, false, "1149 2148073473"},
      {"CryptCreateHash", NTE_BAD_ALGID, "", 0, 1, false, "1149 2148073480"},
      {"Wow64DisableWow64FsRedirection", ERROR_ACCESS_DENIED, "", 0, 1, true, "1157 5"},
      {"Wow64RevertWow64FsRedirection", ERROR_ACCESS_DENIED, "", 0, 1, true, "1158 5"},
      {"CreateFileW", ERROR_SHARING_VIOLATION, "file.bin", 0, 1, false, "1151 32"},
      {"CryptHashData", NTE_BAD_HASH, "", 2, 1, false, "1150 2148073474"},
      {"CryptGetHashParam", NTE_BAD_TYPE, "", 0, 1, false, "1154 2148073482"},
      {"CryptGetHashParam", NTE_BAD_TYPE, "", 1, 1, false, "1155 2148073482"},
  };
  for (const auto& c : cases) {
    // Removes whatever the previous case left unused, so a leftover fault cannot fire in this one.
    ASSERT_TRUE(machine::ClearFaults());
    Fail(c.call, c.error, c.match, c.after, c.times);
    EXPECT_EQ(Hash(u"C:\\Windows\\Temp\\file.bin", c.bypass), c.expected) << c.call;
    platform::SetThreadRedirectionDisabled(false);  // a failed revert leaves it off, as on Windows
  }
  // A bad key set on the first attempt is repaired by the new-key-set attempt.
  ASSERT_TRUE(machine::ClearFaults());
  // With the default of one failure the second attempt goes through, unlike the table's case with
  // two. A length of 64 is enough to tell a hash from the much shorter error text.
  Fail("CryptAcquireContextW", NTE_BAD_KEYSET);
  EXPECT_EQ(Hash(u"C:\\Windows\\Temp\\file.bin").size(), 64u);
}

// Windows XP gained SHA-256 in its cryptographic provider with Service Pack 3, so on 5.1 with
// Service Pack 2 the algorithm itself is refused. No fault is planned; the failure comes from the
// profile.
TEST_F(FileHashTest, Sha256IsMissingBeforeXpServicePack3) {
  SetProfile("windows", "major", "5");
  SetProfile("windows", "minor", "1");
  SetProfile("windows", "service_pack_major", "2");
  SetProfile("windows", "architecture", "x86");
  // Comes after the profile settings, so that the modules are installed for the system just
  // described.
  ASSERT_TRUE(platform::InstallSystemModules(false));  // the modules of a 32-bit system
  WriteHostFile(HostPath(u"C:\\Windows\\Temp\\file.bin"), "abc");
  // The error is NTE_BAD_ALGID (0x80090008), the same result as the injected CryptCreateHash
  // failure in the fault table.
  EXPECT_EQ(Hash(u"C:\\Windows\\Temp\\file.bin"), "1149 2148073480");
}

TEST_F(FileHashTest, BypassReadsTheRealSystem32FromA32BitProgram) {
  // The two copies differ in content, so the hash alone reveals which directory was read.
  WriteHostFile(machine_root() / "drive_c/Windows/System32/player.ocx", "64-bit copy");
  WriteHostFile(machine_root() / "drive_c/Windows/SysWOW64/player.ocx", "32-bit copy");
  std::string native = Sha256Sum(machine_root() / "drive_c/Windows/System32/player.ocx");
  std::string wow = Sha256Sum(machine_root() / "drive_c/Windows/SysWOW64/player.ocx");
  // Without the bypass, redirection sends the 32-bit program to the SysWOW64 copy. The path is
  // also spelled in another case than the host directory, so the look-up has to ignore case.
  EXPECT_EQ(Hash(u"C:\\Windows\\system32\\player.ocx", false), wow);
  EXPECT_EQ(Hash(u"C:\\Windows\\system32\\player.ocx", true), native);
  // Redirection is back on afterwards.
  EXPECT_EQ(Hash(u"C:\\Windows\\system32\\player.ocx", false), wow);
}

}  // namespace
}  // namespace glint::testing
