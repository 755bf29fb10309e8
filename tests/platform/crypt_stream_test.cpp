// crypt32's low-level messages decoded as a stream: content handed out in pieces as it arrives,
// the parameters and signature check once the message is complete, the store of its
// certificates, and the error of each way a message can be wrong.
#include <gtest/gtest.h>

#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/test_pki.h"

namespace glint::testing {
namespace {

// Decodes signed messages piece by piece and checks what comes out of the callback, the parameters
// and the signature check. A test calls Open, then Feed, then VerifySigner; parameters, store and
// signature are available only once the final piece has been accepted. The callback writes into
// received_, which Open resets, and message_ holds the one open decoder until the next Open or
// TearDown closes it. Feed and VerifySigner return 0 or the last error of the call that failed, so
// tables can pair a damaged message with its code. The clock is pinned to kNow as certificates are
// issued around it.
constexpr std::int64_t kNow = 1704067200;  // 2024-01-01 00:00 UTC
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// What the output callback saw.
struct Received {
  std::string content;
  int finals = 0;
  bool final_last = true;  // no piece came after the one marked final
  DWORD refuse_with = 0;   // non-zero: refuse the first piece, leaving this error
};

// The argument is the address given in CMSG_STREAM_INFO, here the fixture's received_; the
// callback type makes it const, hence the cast. A refusal returns before anything is recorded, so
// refused bytes never reach content.
BOOL WINAPI Collect(const void* argument, BYTE* data, DWORD length, BOOL final) {
  auto* received = static_cast<Received*>(const_cast<void*>(argument));
  if (received->refuse_with != 0) {
    SetLastError(received->refuse_with);
    return FALSE;
  }
  // Tested before finals is raised, so the final piece does not count against itself; a later
  // call, even a second final one, does.
  if (received->finals > 0)
    received->final_last = false;
  received->content.append(reinterpret_cast<const char*>(data), length);
  if (final)
    ++received->finals;
  return TRUE;
}

// Builds a DER tag and length. Below 128 the length is a single byte; from there on a byte of 0x80
// plus the number of length bytes comes first, then the length, highest byte first. For tag 0x04
// and length 50000, or 0xC350, the result is 04 82 C3 50.
std::string DerHeader(unsigned char tag, std::size_t length) {
  std::string out(1, static_cast<char>(tag));
  if (length < 0x80)
    return out + static_cast<char>(length);
  std::string bytes;
  // Takes the lowest byte off each time and puts it in front, which yields big-endian order
  // without leading zero bytes.
  for (std::size_t rest = length; rest != 0; rest >>= 8)
    bytes.insert(bytes.begin(), static_cast<char>(rest & 0xFF));
  return out + static_cast<char>(0x80 | bytes.size()) + bytes;
}

// Both constants are complete DER elements, tag and length included: two header bytes and nine of
// value make 11. They can be joined to other elements as they are, and 11 is what they add to an
// enclosing length.
const std::string kDataOid("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 11);
const std::string kSignedDataOid("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 11);

class CryptStreamTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(machine::SetClockScale(1e-12));
    ASSERT_TRUE(machine::SetClock(kNow * 1000000000LL));
    root_ = MakeRootCa("Root", ValidAround(kNow));
    signer_ = IssueCertificate(root_, "Signer", CertKind::kEndEntity, ValidAround(kNow));
  }
  // Closing a null message is allowed, so this also holds for tests that open nothing or whose
  // last open failed.
  void TearDown() override {
    CryptMsgClose(message_);
    MachineTest::TearDown();
  }

  // Closes the previous decoder first, so a test can call this once per table row. Since received_
  // is replaced here, settings such as refuse_with must be made after Open. On failure message_
  // becomes null and the last error is that of CryptMsgOpenToDecode.
  HCRYPTMSG Open() {
    CryptMsgClose(message_);
    received_ = Received();
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &Collect, &received_};
    message_ = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, &stream);
    return message_;
  }

  // Feeds `message` in pieces of `piece` bytes, the last one final; the error of the update
  // that failed, or 0.
  DWORD Feed(const std::string& message, std::size_t piece) {
    std::size_t at = 0;
    // The loop runs at least once, so an empty message still makes one final update of zero bytes.
    // Ten bytes in pieces of four go in as 4, 4 and 2, with the final flag set on the last because
    // 8 + 2 reaches the size.
    do {
      std::size_t length = std::min(piece, message.size() - at);
      SetLastError(kSentinel);
      if (!CryptMsgUpdate(message_, reinterpret_cast<const BYTE*>(message.data()) + at,
                          static_cast<DWORD>(length), at + length == message.size()))
        return GetLastError();
      at += length;
    } while (at < message.size());
    return 0;
  }

  // The first signer's CERT_INFO as CMSG_SIGNER_CERT_INFO_PARAM gives it.
  std::vector<CERT_INFO> SignerId() {
    // Asks for the size, then for the data. The size covers the CERT_INFO and the issuer and
    // serial bytes it points to in the same buffer, so callers must keep the vector and not copy
    // it: a copy's pointers would still lead into the original. Returning it is fine, since its
    // storage stays in place. An empty result means failure, with the reason in the last error.
    DWORD size = 0;
    if (!CryptMsgGetParam(message_, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size))
      return {};
    // Elements of CERT_INFO give the buffer the alignment the structure needs. The division rounds
    // down, so one extra element covers the remainder and the other is spare.
    std::vector<CERT_INFO> id(size / sizeof(CERT_INFO) + 2);
    if (!CryptMsgGetParam(message_, CMSG_SIGNER_CERT_INFO_PARAM, 0, id.data(), &size))
      return {};
    return id;
  }

  // The whole check a verifier makes after the final piece: signer from the message's store,
  // then its signature. The error of the call that failed, or 0.
  DWORD VerifySigner() {
    std::vector<CERT_INFO> id = SignerId();
    if (id.empty())
      return GetLastError();
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, message_);
    if (!store)
      return GetLastError();
    SetLastError(kSentinel);
    PCCERT_CONTEXT signer = CertGetSubjectCertificateFromStore(store, kEncoding, id.data());
    // The error is kept in a variable because the cleanup below must run on every path from here
    // and could change the last error. A null signer may be passed to the free.
    DWORD error = 0;
    if (!signer)
      error = GetLastError();
    else if (!CryptMsgControl(message_, 0, CMSG_CTRL_VERIFY_SIGNATURE, signer->pCertInfo))
      error = GetLastError();
    CertFreeCertificateContext(signer);
    CertCloseStore(store, 0);
    return error;
  }

  Identity root_, signer_;
  HCRYPTMSG message_ = nullptr;
  Received received_;
};

// Gives the same bytes on each run. The product's low byte repeats every 256 positions, so the
// shifted index is mixed in to change the pattern every 512: byte 0 is 0 and byte 512 is 1. Lost
// or swapped neighbouring blocks then show up in a comparison.
std::string Pattern(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return content;
}

TEST_F(CryptStreamTest, ContentComesOutInPiecesAndTheSignatureVerifies) {
  std::string large = Pattern(300000);
  std::string small = "a small content, fed a byte at a time";
  // Single bytes split every header, 7 cuts at shifting offsets, and 1 << 20 takes the whole
  // message in one update. Empty content must still produce exactly one final call.
  struct Case {
    std::string content;
    std::size_t piece;
  } cases[] = {{small, 1}, {large, 7}, {large, 4096}, {large, 1 << 20}, {"", 100}};
  for (const auto& c : cases) {
    std::string message = SignContent(c.content, signer_, {signer_, root_});
    ASSERT_NE(Open(), nullptr);
    ASSERT_EQ(Feed(message, c.piece), 0u) << c.piece;
    EXPECT_EQ(received_.content, c.content) << c.piece;
    EXPECT_EQ(received_.finals, 1) << c.piece;
    EXPECT_TRUE(received_.final_last) << c.piece;
    EXPECT_EQ(VerifySigner(), 0u) << c.piece;
  }
}

TEST_F(CryptStreamTest, ParametersOfACompleteMessage) {
  std::string message = SignContent("payload", signer_, {signer_, root_});
  ASSERT_NE(Open(), nullptr);
  DWORD value = 0, size = sizeof(value);
  // Nothing has been fed yet, so the parameter, the signature check and the store are all refused
  // with the same not-ready error.
  SetLastError(kSentinel);
  EXPECT_FALSE(CryptMsgGetParam(message_, CMSG_SIGNER_COUNT_PARAM, 0, &value, &size));
  EXPECT_EQ(GetLastError(), CRYPT_E_STREAM_MSG_NOT_READY);
  EXPECT_FALSE(CryptMsgControl(message_, 0, CMSG_CTRL_VERIFY_SIGNATURE, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_STREAM_MSG_NOT_READY);
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, message_), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_STREAM_MSG_NOT_READY);
  ASSERT_EQ(Feed(message, 100), 0u);

  ASSERT_TRUE(CryptMsgGetParam(message_, CMSG_SIGNER_COUNT_PARAM, 0, &value, &size));
  EXPECT_EQ(value, 1u);
  ASSERT_TRUE(CryptMsgGetParam(message_, CMSG_CERT_COUNT_PARAM, 0, &value, &size));
  EXPECT_EQ(value, 2u);
  ASSERT_TRUE(CryptMsgGetParam(message_, CMSG_TYPE_PARAM, 0, &value, &size));
  EXPECT_EQ(value, CMSG_SIGNED);
  // Certificates in the order carried, with the size query and the short-buffer convention.
  size = 0;
  // Index 1 is the second certificate, the root, because SignContent was given the signer first.
  ASSERT_TRUE(CryptMsgGetParam(message_, CMSG_CERT_PARAM, 1, nullptr, &size));
  EXPECT_EQ(size, root_.Der().size());
  std::string der(size, '\0');
  // One byte too few: the call fails and writes the full size back into short_size, leaving size
  // intact for the successful read below.
  DWORD short_size = size - 1;
  SetLastError(kSentinel);
  EXPECT_FALSE(CryptMsgGetParam(message_, CMSG_CERT_PARAM, 1, der.data(), &short_size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(short_size, size);
  ASSERT_TRUE(CryptMsgGetParam(message_, CMSG_CERT_PARAM, 1, der.data(), &size));
  EXPECT_EQ(der, root_.Der());
  // The signer's issuer and serial number, which find its certificate in the message's store.
  std::vector<CERT_INFO> id = SignerId();
  ASSERT_FALSE(id.empty());
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, message_);
  ASSERT_NE(store, nullptr);
  PCCERT_CONTEXT found = CertGetSubjectCertificateFromStore(store, kEncoding, id.data());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(found->pbCertEncoded), found->cbCertEncoded),
            signer_.Der());
  CertFreeCertificateContext(found);
  CertCloseStore(store, 0);

  // Indexes count from zero: with one signer and two certificates, signer 1 and certificate 2 are
  // the first ones out of range.
  struct Case {
    const char* name;
    DWORD type, index, error;
  } cases[] = {
      {"signer beyond the list", CMSG_SIGNER_CERT_INFO_PARAM, 1, CRYPT_E_INVALID_INDEX},
      {"certificate beyond the list", CMSG_CERT_PARAM, 2, CRYPT_E_INVALID_INDEX},
      {"a parameter not emulated", 29, 0, CRYPT_E_INVALID_MSG_TYPE},
  };
  for (const auto& c : cases) {
    size = 0;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptMsgGetParam(message_, c.type, c.index, nullptr, &size)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  SetLastError(kSentinel);
  EXPECT_FALSE(CryptMsgUpdate(message_, reinterpret_cast<const BYTE*>("x"), 1, TRUE));
  EXPECT_EQ(GetLastError(), CRYPT_E_MSG_ERROR) << "nothing goes in after the final piece";
  // The message is complete here, so the refusal is about the control type 2 and not about
  // readiness.
  EXPECT_FALSE(CryptMsgControl(message_, 0, 2, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_CONTROL_TYPE);
}

// Messages the decoder refuses while they are fed, each with the error of the failing update.
TEST_F(CryptStreamTest, MalformedMessagesFailTheUpdate) {
  std::string good = SignContent(Pattern(50000), signer_, {signer_});
  // The outer length of 15 is 11 for the identifier, 2 for the 0xA0 header and 2 for the empty
  // OCTET STRING. The nesting is correct, so only the content type can be at fault.
  std::string data_only = DerHeader(0x30, 15) + kDataOid + DerHeader(0xA0, 2) + DerHeader(0x04, 0);
  // The sequence claims 3 bytes while the identifier inside it takes 11.
  std::string unnested = DerHeader(0x30, 3) + kSignedDataOid;
  // Certificates and signer infos claimed to be 5 MiB: beyond what the decoder holds.
  std::string inner = DerHeader(0x30, kDataOid.size()) + kDataOid;
  // Lengths are worked out from the inside, as each outer one includes the size of the header
  // within it. Here 3 bytes of version, 2 of empty set, 13 of inner and 5 MiB give 5242898; with
  // the 5-byte header the explicit wrapper holds 5242903, and the outer sequence 5242919.
  std::size_t signed_length = 3 + 2 + inner.size() + (5u << 20);
  std::string signed_data =
      DerHeader(0x30, signed_length) + "\x02\x01\x01" + DerHeader(0x31, 0) + inner;
  std::size_t explicit_length = DerHeader(0x30, signed_length).size() + signed_length;
  std::size_t outer_length =
      kSignedDataOid.size() + DerHeader(0xA0, explicit_length).size() + explicit_length;
  // Just the headers and the small leading elements are really there, not the 5 MiB. The decoder
  // must refuse on the claimed length: waiting for the bytes would end in
  // CRYPT_E_STREAM_INSUFFICIENT_DATA instead.
  std::string huge_tail = DerHeader(0x30, outer_length) + kSignedDataOid +
                          DerHeader(0xA0, explicit_length) + signed_data;
  std::string constructed = good;
  // This is the header DerHeader would give for 50000 bytes of content, so the search depends on
  // the size passed to Pattern above. Changing one means changing the other.
  std::size_t octets = good.find(std::string("\x04\x82\xC3\x50", 4));
  ASSERT_NE(octets, std::string::npos) << "the content's OCTET STRING header";
  // 0x24 is the OCTET STRING tag 0x04 with the constructed bit 0x20 set, which announces content
  // made of nested pieces.
  constructed[octets] = '\x24';
  // For the indefinite-length row, substr(4) drops the original outer header, 0x30 0x82 and two
  // length bytes, and 0x30 0x80 takes its place. The signer info ends the message, so cutting off
  // 10 bytes lands there, after all the content has gone by.
  struct Case {
    const char* name;
    std::string message;
    DWORD error;
  } cases[] = {
      {"empty", "", CRYPT_E_STREAM_INSUFFICIENT_DATA},
      {"not DER", "plain text", CRYPT_E_ASN1_BADTAG},
      {"indefinite length", std::string("\x30\x80", 2) + good.substr(4), CRYPT_E_ASN1_BADTAG},
      {"content in pieces (constructed)", constructed, CRYPT_E_ASN1_BADTAG},
      {"lengths that do not nest", unnested, CRYPT_E_ASN1_CORRUPT},
      {"an empty outer sequence", std::string("\x30\x00", 2), CRYPT_E_ASN1_CORRUPT},
      {"not signed data", data_only, CRYPT_E_INVALID_MSG_TYPE},
      {"tail beyond the cap", huge_tail, CRYPT_E_ASN1_LARGE},
      {"cut short in the content", good.substr(0, good.size() / 2),
       CRYPT_E_STREAM_INSUFFICIENT_DATA},
      {"cut short in the signer info", good.substr(0, good.size() - 10),
       CRYPT_E_STREAM_INSUFFICIENT_DATA},
      {"trailing bytes", good + "x", CRYPT_E_ASN1_CORRUPT},
  };
  for (const auto& c : cases) {
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(Feed(c.message, 4096), c.error) << c.name;
    SetLastError(kSentinel);
    EXPECT_FALSE(CryptMsgUpdate(message_, reinterpret_cast<const BYTE*>("x"), 1, TRUE)) << c.name;
    EXPECT_EQ(GetLastError(), CRYPT_E_MSG_ERROR) << c.name << ": a failed decode stays failed";
  }
}

// Messages that decode but whose signer check fails, each with the error of the failing call.
TEST_F(CryptStreamTest, AlteredOrUnverifiableMessagesFailTheSignerCheck) {
  std::string content = Pattern(200000);
  std::string tampered = SignContent(content, signer_, {signer_});
  // Flips a bit in the middle of the content, 100000 bytes in. The structure is unharmed, so the
  // whole message feeds without error and the damage appears only in VerifySigner.
  tampered[tampered.find(content) + content.size() / 2] ^= 1;
  std::string tampered_no_attributes = SignContent(content, signer_, {signer_}, false);
  tampered_no_attributes[tampered_no_attributes.find(content) + content.size() / 2] ^= 1;
  // The first two rows fail in the signature check itself. The third fails earlier: the message
  // carries just the root, so the store lookup finds no certificate for the signer.
  struct Case {
    const char* name;
    std::string message;
    DWORD error;
  } cases[] = {
      {"digest mismatch", tampered, CRYPT_E_HASH_VALUE},
      {"signature mismatch", tampered_no_attributes, NTE_BAD_SIGNATURE},
      {"signer not carried", SignContent(content, signer_, {root_}), CRYPT_E_NOT_FOUND},
  };
  for (const auto& c : cases) {
    ASSERT_NE(Open(), nullptr);
    ASSERT_EQ(Feed(c.message, 65536), 0u) << c.name;
    EXPECT_EQ(VerifySigner(), c.error) << c.name;
  }
  // A CERT_INFO that names no signer of the message.
  ASSERT_NE(Open(), nullptr);
  ASSERT_EQ(Feed(SignContent(content, signer_, {signer_}), 65536), 0u);
  std::string der = root_.Der();
  PCCERT_CONTEXT other = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  ASSERT_NE(other, nullptr);
  SetLastError(kSentinel);
  // The signer is looked up by issuer and serial number. The root issued both itself and the
  // signer, so the issuer matches and the serial number is what tells them apart.
  EXPECT_FALSE(CryptMsgControl(message_, 0, CMSG_CTRL_VERIFY_SIGNATURE, other->pCertInfo));
  EXPECT_EQ(GetLastError(), CRYPT_E_SIGNER_NOT_FOUND);
  CertFreeCertificateContext(other);
}

TEST_F(CryptStreamTest, ARefusingCallbackStopsTheDecodeWithItsOwnError) {
  ASSERT_NE(Open(), nullptr);
  // Must follow Open, which resets received_. The code set by the callback has to come back
  // unchanged as the error of the update.
  received_.refuse_with = ERROR_DISK_FULL;
  EXPECT_EQ(Feed(SignContent("payload", signer_, {signer_}), 4096), ERROR_DISK_FULL);
  SetLastError(kSentinel);
  // The refusal also ends the decode for good: further input gets the general message error, not
  // the callback's code again.
  EXPECT_FALSE(CryptMsgUpdate(message_, reinterpret_cast<const BYTE*>("x"), 1, TRUE));
  EXPECT_EQ(GetLastError(), CRYPT_E_MSG_ERROR);
}

TEST_F(CryptStreamTest, WithoutAStreamTheContentIsKeptForTheContentParameter) {
  // Bypasses Open, which always passes a stream. Nothing has been opened in this test yet, so no
  // earlier message needs closing.
  message_ = CryptMsgOpenToDecode(kEncoding, 0, CMSG_SIGNED, 0, nullptr, nullptr);
  ASSERT_NE(message_, nullptr);
  ASSERT_EQ(Feed(SignContent("kept content", signer_, {signer_}), 1 << 20), 0u);
  DWORD size = 0;
  ASSERT_TRUE(CryptMsgGetParam(message_, CMSG_CONTENT_PARAM, 0, nullptr, &size));
  std::string content(size, '\0');
  ASSERT_TRUE(CryptMsgGetParam(message_, CMSG_CONTENT_PARAM, 0, content.data(), &size));
  EXPECT_EQ(content, "kept content");
  EXPECT_EQ(VerifySigner(), 0u);
}

// The plan's "CryptMsgStreamOutput" entry makes the next streamed decode behave as a crypt32
// that does not stream: the message is taken whole, the callback never runs, the content is kept
// for CMSG_CONTENT_PARAM, and the streamed signature check fails with the entry's error. The
// decode after it streams again; one without a stream is never affected.
TEST_F(CryptStreamTest, ThePlanCanMakeTheDecoderOneThatDoesNotStream) {
  std::string content = Pattern(300000);
  std::string message = SignContent(content, signer_, {signer_, root_});
  // The entry has to be in place before Open, so that the decoder about to be opened is the one it
  // affects.
  ASSERT_TRUE(machine::AddFault({"CryptMsgStreamOutput", CRYPT_E_ASN1_BADTAG, 0, 1, "", ""}));
  ASSERT_NE(Open(), nullptr);
  ASSERT_EQ(Feed(message, 4096), 0u);
  EXPECT_EQ(received_.content, "");
  EXPECT_EQ(received_.finals, 0);
  DWORD size = 0;
  ASSERT_TRUE(CryptMsgGetParam(message_, CMSG_CONTENT_PARAM, 0, nullptr, &size));
  std::string kept(size, '\0');
  ASSERT_TRUE(CryptMsgGetParam(message_, CMSG_CONTENT_PARAM, 0, kept.data(), &size));
  EXPECT_EQ(kept, content);
  EXPECT_EQ(VerifySigner(), static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));

  // The entry was used up by the decode above, so the same bytes now stream and verify normally.
  ASSERT_NE(Open(), nullptr);
  ASSERT_EQ(Feed(message, 4096), 0u);
  EXPECT_EQ(received_.content, content);
  size = 0;
  ASSERT_TRUE(CryptMsgGetParam(message_, CMSG_CONTENT_PARAM, 0, nullptr, &size));
  EXPECT_EQ(size, 0u);  // a decoder that streams keeps nothing of the content
  EXPECT_EQ(VerifySigner(), 0u);

  ASSERT_TRUE(machine::AddFault({"CryptMsgStreamOutput", CRYPT_E_ASN1_BADTAG, 0, 1, "", ""}));
  // Open is not used here because it would pass a stream, so the previous message is closed by
  // hand before message_ is overwritten.
  CryptMsgClose(message_);
  message_ = CryptMsgOpenToDecode(kEncoding, 0, CMSG_SIGNED, 0, nullptr, nullptr);
  ASSERT_NE(message_, nullptr);
  ASSERT_EQ(Feed(message, 4096), 0u);
  EXPECT_EQ(VerifySigner(), 0u);
  // Two entries were added in this test and one remains: the streamed decode took the first, and
  // this decode left the second in the plan.
  EXPECT_EQ(machine::ReadFaultPlan().size(), 1u) << "a decode without a stream used the entry";
}

TEST_F(CryptStreamTest, OpenRefusesWhatItCannotDecode) {
  CMSG_STREAM_INFO no_callback{CMSG_INDEFINITE_LENGTH, nullptr, nullptr};
  CERT_INFO recipient{};
  // Each row changes one argument from a working combination. A null stream and type 0 are
  // accepted elsewhere, so they are not what makes these rows fail.
  struct Case {
    const char* name;
    DWORD encoding, type;
    CERT_INFO* recipient;
    CMSG_STREAM_INFO* stream;
  } cases[] = {
      {"no PKCS #7 encoding", X509_ASN_ENCODING, 0, nullptr, nullptr},
      {"a type other than signed", kEncoding, 1, nullptr, nullptr},
      {"a recipient", kEncoding, 0, &recipient, nullptr},
      {"a stream without a callback", kEncoding, 0, nullptr, &no_callback},
  };
  for (const auto& c : cases) {
    SetLastError(kSentinel);
    EXPECT_EQ(CryptMsgOpenToDecode(c.encoding, 0, c.type, 0, c.recipient, c.stream), nullptr)
        << c.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG)) << c.name;
  }
  SetLastError(kSentinel);
  // Built-in store providers are small integers cast to a string pointer. The value 2 is a
  // different provider from CERT_STORE_PROV_MSG and is refused.
  EXPECT_EQ(CertOpenStore(reinterpret_cast<LPCSTR>(2), kEncoding, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
  EXPECT_TRUE(CryptMsgClose(nullptr));
}

TEST_F(CryptStreamTest, TheFaultPlanFailsEachCall) {
  std::string message = SignContent("payload", signer_, {signer_});
  const char* calls[] = {"CryptMsgOpenToDecode",
                         "CryptMsgUpdate",
                         "CryptMsgGetParam",
                         "CertOpenStore",
                         "CertGetSubjectCertificateFromStore",
                         "CryptMsgControl"};
  // Clearing the plan first keeps an entry from one round out of the next. Open, Feed and
  // VerifySigner together reach all six functions, and the sequence stops at the first error, so
  // the code 31 must come through whichever helper made the failing call. For CryptMsgGetParam
  // that is the size query in SignerId, whose empty result makes VerifySigner return the last
  // error.
  for (const char* call : calls) {
    ASSERT_TRUE(machine::ClearFaults());
    ASSERT_TRUE(machine::AddFault({call, 31, 0, 1, "", ""}));
    DWORD error = Open() == nullptr ? GetLastError() : Feed(message, 4096);
    if (error == 0)
      error = VerifySigner();
    EXPECT_EQ(error, 31u) << call;
  }
}

}  // namespace
}  // namespace glint::testing
