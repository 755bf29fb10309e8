// Manifests fetched from a running HTTPS download host: the paths requested, one request per
// shared path, and the log lines of every stage that can fail.
#include <gtest/gtest.h>

#include <optional>

#include "common/wide_text.h"
#include "common/xml_limits.h"
#include "platform/machine/fault_plan.h"
#include "platform/winhttp/network_settings.h"
#include "tests/support/test_host.h"
#include "tests/update/manifest_test_support.h"
#include "update/engine/installed_player.h"
#include "update/engine/manifests.h"

namespace glint::testing {
namespace {

using Log = std::vector<std::u16string>;

// Fetches manifests through the engine from a local HTTPS host and checks the resulting records,
// the check-frequency cell, the requests and the log. FetchCurrentMajor comes first: it creates
// the records, in the order ActiveX, Plugin, Pepper, and the cell that FetchEditionManifests
// needs. That second call runs with false for version manifests and then with true for patch
// manifests. The failure tests use an unreachable host, an untrusted certificate, planted faults
// or oversized bodies, and compare the log codes in order.
constexpr const char* kRoot = "/pub/glintplayer/update/current/sau/";
const std::string kCurrentMajorUrl = std::string(kRoot) + "currentmajor.xml";

std::string VersionXml(const char* edition, const char* version, int frequency) {
  std::string v(version);
  std::string parts[4];
  for (int i = 0, start = 0; i < 4; ++i) {
    auto dot = v.find('.', start);
    parts[i] = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // After the last part the missing dot (npos) brings start back to 0, which does no harm
    // because the loop ends there; a shorter version would be read again from its beginning.
    start = static_cast<int>(dot) + 1;
  }
  return std::string("<version><") + edition + " major=\"" + parts[0] + "\" minor=\"" + parts[1] +
         "\" buildMajor=\"" + parts[2] + "\" buildMinor=\"" + parts[3] +
         "\"/><SAUConfig checkFrequency=\"" + std::to_string(frequency) + "\"/></version>";
}

// Builds on the ActiveX document and puts the other two edition elements in front of its
// SAUConfig, so the result holds one frequency for the three editions.
std::string AllEditions(const char* version, int frequency) {
  std::string xml = VersionXml("ActiveX", version, frequency);
  std::string plugin = VersionXml("Plugin", version, frequency);
  std::string pepper = VersionXml("Pepper", version, frequency);
  auto inner = [](const std::string& x) {
    // 9 is the length of "<version>"; the cut runs from there up to SAUConfig, which VersionXml
    // places right after the edition element.
    return x.substr(9, x.find("<SAUConfig") - 9);  // the edition element
  };
  xml.insert(xml.find("<SAUConfig"), inner(plugin) + inner(pepper));
  return xml;
}

class ManifestFetchTest : public EngineTest {
 protected:
  void StartHost(bool trusted = true) {
    host_.emplace(TestHostOptions{{WideToUtf8(DefaultDownloadHost())}, trusted});
    ASSERT_TRUE(host_->Start());
  }
  // The host was started on top of the fixture's machine, so it goes first. For a test that
  // started none, the reset does nothing.
  void TearDown() override {
    host_.reset();
    EngineTest::TearDown();
  }
  // Takes the Player element as raw text, so a test can leave out attributes, and also registers
  // the one request it expects.
  void ServeCurrentMajor(const char* player) {
    host_->AddFile(kCurrentMajorUrl, std::string("<version>") + player + "</version>");
    host_->Expect("GET", kCurrentMajorUrl);
  }
  void AddFault(const std::string& name, DWORD error) {
    machine::FaultEntry fault;
    fault.name = name;
    fault.error = error;
    ASSERT_TRUE(machine::AddFault(fault));
  }
  std::optional<TestHost> host_;
};

// ActiveX 32 is one major behind the beta major 33 and keeps "32/beta"; Plugin 31 is one behind
// the release major 32 and keeps "31". Neither installed version equals its loud version, so no
// full-version folder comes into play.
TEST_F(ManifestFetchTest, ReleaseAndBetaEditionsFetchTheirOwnVersionManifests) {
  StartHost();
  SetFacts(2, true);
  InstalledEdition activex;
  activex.word = "ActiveX";
  activex.version = u"32.0.0.101";
  activex.release = 0;  // beta channel
  Install(activex);
  Install("Plugin", u"31.0.0.153");
  ServeCurrentMajor(
      "<Player major=\"32\" majorBeta=\"33\" loudVer=\"31.0.0.160\" loudVerBeta=\"33.0.0.2\"/>");
  const std::string beta = std::string(kRoot) + "32/beta/xml/version.xml";
  const std::string release = std::string(kRoot) + "31/xml/version.xml";
  host_->AddFile(beta, VersionXml("ActiveX", "33.0.0.2", 2));
  host_->AddFile(release, VersionXml("Plugin", "32.0.0.171", 3));
  host_->Expect("GET", beta);
  host_->Expect("GET", release);

  EditionRecords records;
  FrequencyCell cell;
  ASSERT_TRUE(FetchCurrentMajor(records, cell));
  ASSERT_TRUE(FetchEditionManifests(records, *cell, false));
  EXPECT_EQ(records[0]->latest.major, 33u);
  EXPECT_EQ(records[1]->latest.buildMinor, 171u);
  EXPECT_TRUE(records[2]->latest.IsZero()) << "Pepper is not installed";
  // Plugin is parsed after ActiveX, so its 3 replaces the 2 from the beta manifest.
  EXPECT_EQ(*cell, 3u);
  Log log = LogMessages();
  // The exact list also proves that Pepper, which is not installed, causes no fetch.
  EXPECT_EQ(log, (Log{u"1631 " + Utf8ToWide(kCurrentMajorUrl), u"1630 " + Utf8ToWide(beta),
                      u"1630 " + Utf8ToWide(release)}));
  for (const auto& request : host_->Requests())
    EXPECT_NE(request.headers.find("User-Agent: Get Glint Player version xml/1.0"),
              std::string::npos);
}

TEST_F(ManifestFetchTest, EditionsSharingAPathAreFetchedOnceAndTheLastParseSetsTheCell) {
  StartHost();
  Install("ActiveX", u"31.0.0.153");
  Install("Plugin", u"29.0.0.171");  // two majors behind: folder 32
  Install("Pepper", u"31.0.0.153");
  ServeCurrentMajor("<Player major=\"32\" majorBeta=\"33\" loudVer=\"31.0.0.160\"/>");
  const std::string shared = std::string(kRoot) + "31/xml/version.xml";
  const std::string own = std::string(kRoot) + "32/xml/version.xml";
  // The two manifests differ only in their frequency, which shows whose parse came last. ActiveX
  // sets 3, Plugin sets 2, and Pepper sets 3 again from the text already fetched. If the shared
  // manifest were parsed just once, the cell would end at 2.
  host_->AddFile(shared, AllEditions("32.0.0.171", 3));
  host_->AddFile(own, AllEditions("32.0.0.171", 2));
  host_->Expect("GET", shared, 1);
  host_->Expect("GET", own, 1);
  EditionRecords records;
  FrequencyCell cell;
  ASSERT_TRUE(FetchCurrentMajor(records, cell));
  ASSERT_TRUE(FetchEditionManifests(records, *cell, false));
  for (const auto& record : records)
    EXPECT_EQ(record->latest.buildMinor, 171u) << EditionWord(record->edition);
  EXPECT_EQ(*cell, 3u) << "Pepper, parsed last, read the shared manifest";
}

TEST_F(ManifestFetchTest, PatchPhaseFetchesPatchManifestsOfOutdatedEditionsOnly) {
  StartHost();
  SetFacts(3, false);  // ActiveX never updates on Windows 8 and later
  WriteHostFile(machine_root() / "drive_c/Windows/SysWOW64/Quillmark/GlintPlugin32.dll", kFileA);
  Install("ActiveX", u"31.0.0.153");
  Install("Plugin", u"31.0.0.153", u"C:\\Windows\\System32\\Quillmark\\GlintPlugin32.dll");
  ServeCurrentMajor("<Player major=\"32\" majorBeta=\"33\"/>");
  const std::string version = std::string(kRoot) + "31/xml/version.xml";
  const std::string patch = std::string(kRoot) + "31/xml/patch.xml";
  host_->AddFile(version, AllEditions("32.0.0.171", 1));
  // The first patch entry carries a hash that doesn't match the planted file, the second one does,
  // so path "b" must win. The empty 64-bit hashes don't matter, as the facts describe 32-bit
  // Windows.
  host_->AddFile(patch, std::string("<patch><Plugin hash32=\"") + kHashB +
                            "\" hash64=\"\" path=\"a\"/></patch><patch><Plugin hash32=\"" + kHashA +
                            "\" hash64=\"\" path=\"b\"/></patch>");
  host_->Expect("GET", version);
  host_->Expect("GET", patch);
  EditionRecords records;
  FrequencyCell cell;
  ASSERT_TRUE(FetchCurrentMajor(records, cell));
  // The version pass has to come first, because the patch pass picks outdated editions by the
  // latest version it stored.
  ASSERT_TRUE(FetchEditionManifests(records, *cell, false));
  ASSERT_TRUE(FetchEditionManifests(records, *cell, true));
  EXPECT_FALSE(records[0]->patchApplicable);
  EXPECT_TRUE(records[1]->patchApplicable);
  EXPECT_EQ(records[1]->patchPath,
            Utf8ToWide(kRoot) + u"31/install/patch/b/patch_all_win_pl_sgn.z");
}

TEST_F(ManifestFetchTest, ANotFoundPageIsParsedAndFailsThere) {
  StartHost();
  Install("Plugin", u"31.0.0.153");
  ServeCurrentMajor("<Player major=\"32\" majorBeta=\"33\"/>");
  const std::string missing = std::string(kRoot) + "31/xml/version.xml";
  // No file is added under this path, so the host answers with its not-found page.
  host_->Expect("GET", missing);
  EditionRecords records;
  FrequencyCell cell;
  ASSERT_TRUE(FetchCurrentMajor(records, cell));
  ClearLog();
  // The call still succeeds: a manifest that can't be parsed leaves its record at version zero and
  // the cell at 1, and the failure shows only in the log.
  ASSERT_TRUE(FetchEditionManifests(records, *cell, false));
  Log log = LogMessages();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], u"1630 " + Utf8ToWide(missing));
  EXPECT_EQ(log[1], u"1431");
  EXPECT_FALSE(log[2].empty()) << "the parser's message";
  EXPECT_TRUE(records[1]->latest.IsZero());
  EXPECT_EQ(*cell, 1u);
}

TEST_F(ManifestFetchTest, AHostThatDoesNotAnswerLogsEveryLaterStage) {
  // Nothing listens on port 1 of loopback.
  ASSERT_TRUE(winhttp::MapHost(WideToUtf8(DefaultDownloadHost()), "127.0.0.1:1"));
  EditionRecords records;
  FrequencyCell cell;
  EXPECT_FALSE(FetchCurrentMajor(records, cell));
  // A failed fetch leaves the cell null, so callers must check the result before they dereference
  // it.
  EXPECT_EQ(cell, nullptr);
  // The later stages repeat the error of the failed connection, 12029, and the closing 1475
  // carries no error number.
  EXPECT_EQ(LogMessages(),
            (Log{u"1631 " + Utf8ToWide(kCurrentMajorUrl), u"1470 12029", u"1474 12029", u"1475"}));
}

TEST_F(ManifestFetchTest, ACertificateTheMachineDoesNotTrustFailsTheSend) {
  StartHost(/*trusted=*/false);
  std::string body;
  EXPECT_FALSE(FetchManifest(u"/pub/x.xml", body));
  EXPECT_EQ(LogMessages(), (Log{u"1630 /pub/x.xml", u"1403 12175", u"1407 12175", u"1408"}));
  // The TLS handshake fails before an HTTP request is sent, so the host has nothing to record.
  EXPECT_TRUE(host_->Requests().empty());
}

TEST_F(ManifestFetchTest, EachFetchStageFailureLogsItsCodeAndTheLaterOnes) {
  StartHost();
  // Faults before the send keep the request from reaching the host and later ones don't, so no
  // fixed number of requests is expected.
  host_->AllowAnyRequests();
  host_->AddFile("/m.xml", "<version/>");
  const std::u16string info = u"1630 /m.xml";
  // A failure up to the response runs on through the remaining stages, each logging its own code
  // with the same error, and ends in 1408 and a false result. Once the response has arrived, a
  // read or allocation failure logs a single code and the fetch still returns true. The info line
  // comes after the codes for opening and connecting, because it is written between the connect
  // and the request.
  struct Case {
    std::string fault;
    bool received;
    Log log;
  } cases[] = {
      {"WinHttpOpen",
       false,
       {u"1400 12004", u"1401 12004", info, u"1402 12004", u"1403 12004", u"1407 12004", u"1408"}},
      {"WinHttpConnect",
       false,
       {u"1401 12004", info, u"1402 12004", u"1403 12004", u"1407 12004", u"1408"}},
      {"WinHttpOpenRequest", false, {info, u"1402 12004", u"1403 12004", u"1407 12004", u"1408"}},
      {"WinHttpSendRequest", false, {info, u"1403 12004", u"1407 12004", u"1408"}},
      {"WinHttpReceiveResponse", false, {info, u"1407 12004", u"1408"}},
      {"WinHttpQueryDataAvailable", true, {info, u"1404 12004"}},
      {"WinHttpReadData", true, {info, u"1406 12004"}},
      {"alloc:ManifestChunk", true, {info, u"1405"}},
  };
  for (const auto& c : cases) {
    // Leftovers of the previous round are removed first, so one fault at a time is in force.
    ASSERT_TRUE(machine::ClearFaults());
    AddFault(c.fault, 12004);
    ClearLog();
    std::string body;
    EXPECT_EQ(FetchManifest(u"/m.xml", body), c.received) << c.fault;
    EXPECT_EQ(LogMessages(), c.log) << c.fault;
  }
}

TEST_F(ManifestFetchTest, CurrentMajorStagesHaveTheirOwnCodes) {
  StartHost();
  host_->AllowAnyRequests();
  // The manifest lacks majorBeta, so even the last case, which has no fault, fails, at 1463. That
  // is why each round expects false.
  host_->AddFile(kCurrentMajorUrl, "<version><Player major=\"32\"/></version>");
  const std::u16string info = u"1631 " + Utf8ToWide(kCurrentMajorUrl);
  // Failures before the response end in 1475. Those while reading leave an empty body that still
  // goes to the parser, which adds 1458 and ends in 1476.
  struct Case {
    std::string fault;
    Log log;
  } cases[] = {
      {"WinHttpOpen", {u"1467 5", u"1468 5", info, u"1469 5", u"1470 5", u"1474 5", u"1475"}},
      {"WinHttpQueryDataAvailable", {info, u"1471 5", u"1458", u"1476"}},  // ends the read
      {"WinHttpReadData", {info, u"1472 5", u"1458", u"1476"}},            // ends the body
      {"alloc:ManifestChunk", {info, u"1473", u"1458", u"1476"}},
      {"", {info, u"1463", u"1476"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(machine::ClearFaults());
    if (!c.fault.empty())
      AddFault(c.fault, 5);
    ClearLog();
    EditionRecords records;
    FrequencyCell cell;
    EXPECT_FALSE(FetchCurrentMajor(records, cell)) << c.fault;
    EXPECT_EQ(LogMessages(), c.log) << c.fault;
  }
}

// Bodies no manifest comes near are refused before the parser sees them: one byte over the cap
// is a failed fetch, the cap itself is not; a document nested deeper than the parser can safely
// descend is a syntax error; and the log quotes only the start of what follows an error.
TEST_F(ManifestFetchTest, HostileBodiesAreBoundedBeforeTheParser) {
  StartHost();
  host_->AllowAnyRequests();
  // The 19 bytes are the two tags: 9 for "<version>" and 10 for "</version>".
  const std::string filler(kMaxManifestBytes - 19, ' ');
  host_->AddFile("/at-cap.xml", "<version>" + filler + "</version>");  // exactly the cap
  host_->AddFile("/over-cap.xml", "<version>" + filler + " </version>");
  std::string deep;
  // The elements are never closed, but the depth limit must be reported before the parser gets to
  // the missing end tags.
  for (int i = 0; i < 30000; ++i)
    deep += "<a>";
  host_->AddFile("/deep.xml", "<version>" + deep);
  host_->AddFile("/long-error.xml", "<version><Player major=\"1\" =" + std::string(150000, 'x'));

  std::string body;
  ASSERT_TRUE(FetchManifest(u"/at-cap.xml", body));
  EXPECT_EQ(body.size(), kMaxManifestBytes);
  ClearLog();
  EXPECT_FALSE(FetchManifest(u"/over-cap.xml", body));
  // The body still held the manifest from the fetch before, so a refused fetch has to empty it.
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(LogMessages(), (Log{u"1630 /over-cap.xml", u"1408"}));

  struct Case {
    const char* path;
    const char16_t* message;
  } cases[] = {{"/deep.xml", u"elements nested too deeply"}, {"/long-error.xml", nullptr}};
  for (const auto& c : cases) {
    // Both bodies stay below the cap, the deep one with 9 + 3 * 30000 = 90009 bytes, so the fetch
    // succeeds and the parser has to deal with them.
    ASSERT_TRUE(FetchManifest(Utf8ToWide(c.path), body)) << c.path;
    ClearLog();
    EditionRecords records;
    FrequencyCell cell;
    EXPECT_FALSE(ParseCurrentMajor(body, records, cell)) << c.path;
    Log log = LogMessages();
    // A syntax error logs three lines: the code, the parser's message and the quoted rest of the
    // text.
    ASSERT_EQ(log.size(), 3u) << c.path;
    EXPECT_EQ(log[0], u"1457") << c.path;
    if (c.message != nullptr) {
      EXPECT_EQ(log[1], c.message);
    }
    EXPECT_FALSE(log[2].empty()) << c.path;
    // The quoted text is plain ASCII here, so its length in UTF-16 units can be held against a
    // limit in bytes.
    EXPECT_LE(log[2].size(), kMaxQuotedBytes) << c.path;
  }
}

TEST_F(ManifestFetchTest, TheCurrentMajorManifestOverTheCapIsAFailedFetch) {
  StartHost();
  // The blanks alone fill the cap, so the tags push the body 19 bytes over it.
  host_->AddFile(kCurrentMajorUrl,
                 "<version>" + std::string(kMaxManifestBytes, ' ') + "</version>");
  host_->Expect("GET", kCurrentMajorUrl);
  EditionRecords records;
  FrequencyCell cell;
  EXPECT_FALSE(FetchCurrentMajor(records, cell));
  // No call failed, so no stage code with an error number comes before 1475.
  EXPECT_EQ(LogMessages(), (Log{u"1631 " + Utf8ToWide(kCurrentMajorUrl), u"1475"}));
}

// A connection whose reads fail every time ends the body at the first failure, with one warning.
TEST_F(ManifestFetchTest, AReadThatKeepsFailingEndsTheBody) {
  StartHost();
  host_->AllowAnyRequests();
  host_->AddFile("/m.xml", "<version/>");
  machine::FaultEntry fault;
  fault.name = "WinHttpReadData";
  fault.error = 12002;
  // With -1 the fault doesn't wear off, so a loop that tried the read again would not come to an
  // end.
  fault.times = -1;
  ASSERT_TRUE(machine::AddFault(fault));
  std::string body;
  // The response had arrived, so the fetch counts as received even with an empty body; judging the
  // content is left to the parser.
  EXPECT_TRUE(FetchManifest(u"/m.xml", body));
  EXPECT_EQ(body, "");
  EXPECT_EQ(LogMessages(), (Log{u"1630 /m.xml", u"1406 12002"}));
}

}  // namespace
}  // namespace glint::testing
