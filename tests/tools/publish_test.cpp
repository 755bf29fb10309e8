// glint-publish as a publisher runs it: a release description in, a site out that the update
// service's own code accepts; bad input refused naming the line with nothing written; rebuilds
// that leave unchanged files alone; a site checked with the service's parsers and verifier.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/clock.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_pki.h"
#include "update/engine/download_verifier.h"

namespace glint::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kAt = 1797325200;  // 2026-12-15T09:00:00Z, the check's clock
constexpr const char* kAtText = "2026-12-15T09:00:00Z";
constexpr const char* kSau = "pub/glintplayer/update/current/sau/";

// What the publisher keeps beside the description: installers, patches, old player files.
constexpr const char* kDescription = R"(<release>
  <channel name="release" major="32" loudVer="31.0.0.160" checkFrequency="2">
    <Plugin version="32.0.0.100" minVer="11.0.0.0" installer="plugin-32.exe">
      <patch from="31.0.0.153" installer="plugin-patch-31.exe" player32="old/GlintPlugin32.dll"
             player64="old/GlintPlugin64.dll"/>
    </Plugin>
    <Pepper version="32.0.0.100" installer="pepper-32.exe"/>
  </channel>
</release>
)";

class PublishTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(machine::SetClock(kAt * 1000000000));
    work_ = machine_root() / "publisher";
    site_ = machine_root() / "site";
    auto ca = DevelopmentCa();
    ASSERT_TRUE(ca.has_value());
    ca_ = *ca;
    Identity signer =
        IssueCertificate(ca_, "Installer Signing", CertKind::kEndEntity, ValidAround(kAt));
    SaveIdentity(signer, "signer");
    SaveIdentity(ca_, "ca");
    WriteHostFile(work_ / "plugin-32.exe", "#!/bin/sh\necho plugin 32.0.0.100\n");
    WriteHostFile(work_ / "plugin-patch-31.exe", "#!/bin/sh\necho patch from 31.0.0.153\n");
    WriteHostFile(work_ / "pepper-32.exe", "#!/bin/sh\necho pepper 32.0.0.100\n");
    WriteHostFile(work_ / "old/GlintPlugin32.dll", "the 32-bit plug-in of 31.0.0.153");
    WriteHostFile(work_ / "old/GlintPlugin64.dll", "the 64-bit plug-in of 31.0.0.153");
    WriteHostFile(work_ / "release.xml", kDescription);
  }

  void SaveIdentity(const Identity& identity, const std::string& name) {
    fs::create_directories(work_);
    ASSERT_TRUE(
        glint::testing::SaveIdentity(identity, work_ / (name + ".key"), work_ / (name + ".der")));
  }

  std::string Path(const std::string& name) const { return (work_ / name).string(); }

  ProgramRun Publish(const std::vector<std::string>& args) {
    ProgramOptions options;
    options.deadline = std::chrono::seconds(120);
    return RunBuiltProgram(BuiltProgram("glint-publish"), args, options);
  }
  ProgramRun Build(const std::string& description = "release.xml",
                   const std::string& signer = "signer",
                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "build", Path(description), "--key", Path(signer + ".key"), "--cert", Path(signer + ".der"),
        "--ca",  Path("ca.der"),    "--out", site_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Publish(args);
  }
  ProgramRun Check(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"check",        site_.string(), "--ca",
                                     Path("ca.der"), "--at",         kAtText};
    args.insert(args.end(), extra.begin(), extra.end());
    return Publish(args);
  }
  std::string Site(const std::string& path) { return ReadHostFile(site_ / (kSau + path)); }

  // The content of a signed download as the update service's own verifier accepts it, under
  // the build's CA on this machine's clock; empty when it is refused.
  std::string VerifiedContent(const std::string& path) {
    std::string message = Site(path);
    std::string der = ca_.Der();
    DownloadVerifier verifier(reinterpret_cast<const unsigned char*>(der.data()), der.size());
    std::unique_ptr<BYTE[]> content;
    DWORD length = 0;
    if (message.empty() ||
        !verifier.VerifySignedMessage(reinterpret_cast<const BYTE*>(message.data()),
                                      static_cast<DWORD>(message.size()), content, length))
      return {};
    return std::string(reinterpret_cast<char*>(content.get()), length);
  }

  // Every file of the site with its inode and modification time.
  std::map<std::string, std::pair<ino_t, std::int64_t>> Snapshot() {
    std::map<std::string, std::pair<ino_t, std::int64_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(site_)) {
      struct stat status {};
      if (entry.is_regular_file() && ::stat(entry.path().c_str(), &status) == 0)
        files[fs::relative(entry.path(), site_).string()] = {
            status.st_ino, status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec};
    }
    return files;
  }

  Identity ca_;
  fs::path work_;
  fs::path site_;
};

TEST_F(PublishTest, BuildWritesEveryPathTheServiceAsksForSignedUnderTheCa) {
  std::string key_before = ReadHostFile(work_ / "signer.key");
  ProgramRun run = Build();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(ReadHostFile(work_ / "signer.key"), key_before);

  EXPECT_EQ(Site("currentmajor.xml"),
            "<version>\n  <Player major=\"32\" majorBeta=\"32\" loudVer=\"31.0.0.160\" "
            "loudVerBeta=\"31.0.0.160\"/>\n</version>\n");
  // The current major, the one before it and the loud version's folder, for each channel (the
  // beta channel, not described, is served like the release channel).
  for (const std::string folder :
       {"32", "31", "31.0.0.160", "32/beta", "31/beta", "31.0.0.160/beta"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(Site(folder + "/xml/version.xml"),
              "<version>\n"
              "  <Plugin major=\"32\" minor=\"0\" buildMajor=\"0\" buildMinor=\"100\" "
              "minVer=\"11.0.0.0\"/>\n"
              "  <Pepper major=\"32\" minor=\"0\" buildMajor=\"0\" buildMinor=\"100\"/>\n"
              "  <SAUConfig checkFrequency=\"2\"/>\n"
              "</version>\n");
    EXPECT_EQ(VerifiedContent(folder + "/install/install_all_win_pl_sgn.z"),
              ReadHostFile(work_ / "plugin-32.exe"));
    EXPECT_EQ(VerifiedContent(folder + "/install/install_all_win_pep_sgn.z"),
              ReadHostFile(work_ / "pepper-32.exe"));
    EXPECT_FALSE(fs::exists(site_ / (kSau + folder + "/install/install_all_win_ax_sgn.z")));
  }
  // A machine at 31.0.0.153 reads folder 31: the patch is listed there, with the SHA-256 of the
  // old player files the publisher pointed at.
  std::string patch_xml = Site("31/xml/patch.xml");
  char hex[65];
  int code = 0;
  DWORD error = 0;
  DownloadVerifier hasher;
  std::u16string player = u"Z:" + fs::path(work_ / "old/GlintPlugin32.dll").u16string();
  for (auto& c : player)
    c = c == u'/' ? u'\\' : c;
  ASSERT_TRUE(hasher.ComputeFileSha256(player.c_str(), false, hex, code, error)) << code;
  EXPECT_NE(patch_xml.find(std::string("hash32=\"") + hex + "\""), std::string::npos) << patch_xml;
  EXPECT_NE(patch_xml.find("path=\"31.0.0.153\""), std::string::npos) << patch_xml;
  EXPECT_EQ(VerifiedContent("31/install/patch/31.0.0.153/patch_all_win_pl_sgn.z"),
            ReadHostFile(work_ / "plugin-patch-31.exe"));
  EXPECT_EQ(Site("32/xml/patch.xml"), "<patch/>\n");
}

TEST_F(PublishTest, CheckSaysWhatTheServiceDoesForEachInstalledVersion) {
  ASSERT_EQ(Build().exit_code, 0);
  ProgramRun run = Check();
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const std::string install = "/pub/glintplayer/update/current/sau/";
  // Rows: channel, edition, installed version, folder, what the service does.
  const std::vector<std::vector<std::string>> rows = {
      {"release", "Plugin", "32.0.0.100", "32", "nothing: up to date"},
      {"release", "Plugin", "32.0.0.99", "32",
       "full installer " + install + "32/install/install_all_win_pl_sgn.z"},
      {"release", "Plugin", "31.0.0.160", "31.0.0.160",
       "full installer " + install + "31.0.0.160/install/"},
      {"release", "Plugin", "31.0.0.1", "31",
       "full installer " + install + "31/install/install_all_win_pl_sgn.z"},
      {"release", "Plugin", "30.0.0.1", "32", "full installer " + install + "32/install/"},
      {"release", "Plugin", "10.0.0.0", "32", "nothing: below minVer 11.0.0.0 (1633)"},
      {"beta", "Pepper", "32.0.0.99", "32/beta",
       "full installer " + install + "32/beta/install/install_all_win_pep_sgn.z"},
  };
  for (const auto& row : rows) {
    std::string start = "  " + row[0];
    std::size_t line = run.output.find("\n" + start);
    bool found = false;
    for (; line != std::string::npos; line = run.output.find("\n" + start, line + 1)) {
      std::string text = run.output.substr(line + 1, run.output.find('\n', line + 1) - line - 1);
      if (text.find(" " + row[1] + " ") != std::string::npos &&
          text.find(" " + row[2] + " ") != std::string::npos) {
        found = true;
        EXPECT_NE(text.find(" " + row[3] + " "), std::string::npos) << text;
        EXPECT_NE(text.find(row[4]), std::string::npos) << text;
      }
    }
    EXPECT_TRUE(found) << row[0] << " " << row[1] << " " << row[2] << "\n" << run.output;
  }
  // ActiveX is not published: its machines find no element for it (1437), which is no fault.
  EXPECT_NE(run.output.find("ActiveX any"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("nothing: not published"), std::string::npos) << run.output;

  // Asked about given versions only, the table has those rows.
  run = Check({"--installed", "31.0.0.153", "--windows", "7"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("Windows 7"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("32.0.0.99"), std::string::npos) << run.output;

  // A machine whose player files are the publisher's old ones takes the patch; with other files
  // (or only the 32-bit one matching on 64-bit Windows) it takes the full installer.
  struct PatchCase {
    std::string files;
    std::string expected;
  };
  const std::vector<PatchCase> patch_cases = {
      {Path("old/GlintPlugin32.dll") + ":" + Path("old/GlintPlugin64.dll"),
       "patch " + install + "31/install/patch/31.0.0.153/patch_all_win_pl_sgn.z to 32.0.0.100"},
      {Path("old/GlintPlugin32.dll"), "full installer " + install + "31/install/"},
      {Path("pepper-32.exe") + ":" + Path("old/GlintPlugin64.dll"),
       "full installer " + install + "31/install/"},
  };
  for (const PatchCase& c : patch_cases) {
    SCOPED_TRACE(c.files);
    run = Check({"--player", "31.0.0.153=" + c.files});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    std::size_t row = run.output.find("release Plugin  31.0.0.153");
    ASSERT_NE(row, std::string::npos) << run.output;
    std::string text = run.output.substr(row, run.output.find('\n', row) - row);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
}

// What check reports, and its exit code, for a site that has gone wrong after it was built.
TEST_F(PublishTest, CheckFailsOnTamperedDownloadsBrokenManifestsAndAnotherCa) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a download changed after signing",
       [this] {
         fs::path file = site_ / (std::string(kSau) + "32/install/install_all_win_pl_sgn.z");
         std::string bytes = ReadHostFile(file);
         bytes[bytes.find("plugin 32")] = 'P';
         WriteHostFile(file, bytes);
       },
       {"FAIL  /pub/glintplayer/update/current/sau/32/install/install_all_win_pl_sgn.z",
        "FAIL failure 1217: "
        "/pub/glintplayer/update/current/sau/32/install/install_all_win_pl_sgn.z"}},
      {"a version manifest without SAUConfig",
       [this] {
         WriteHostFile(site_ / (std::string(kSau) + "31/xml/version.xml"),
                       "<version><Plugin major=\"32\" minor=\"0\" buildMajor=\"0\" "
                       "buildMinor=\"100\"/></version>");
       },
       {"FAIL  /pub/glintplayer/update/current/sau/31/xml/version.xml  announces no edition (codes",
        "1439", "FAIL nothing: version.xml fails (1439)"}},
      {"a download that is missing",
       [this] { fs::remove(site_ / (std::string(kSau) + "31/install/install_all_win_pl_sgn.z")); },
       {"FAIL failure 1217: "
        "/pub/glintplayer/update/current/sau/31/install/install_all_win_pl_sgn.z missing"}},
      {"a current-major manifest that is not XML",
       [this] { WriteHostFile(site_ / (std::string(kSau) + "currentmajor.xml"), "<html>404"); },
       {"FAIL  /pub/glintplayer/update/current/sau/currentmajor.xml  does not parse (codes 1457"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(site_);
    ASSERT_EQ(Build().exit_code, 0);
    c.damage();
    ProgramRun run = Check({"--installed", "31.0.0.1", "--installed", "32.0.0.99"});
    EXPECT_EQ(run.exit_code, 1) << run.output;
    for (const std::string& text : c.expected)
      EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
  }
  // A site signed under another CA than the service's.
  fs::remove_all(site_);
  ASSERT_EQ(Build().exit_code, 0);
  Identity other = MakeRootCa("Another Root", ValidAround(kAt));
  WriteHostFile(work_ / "other-ca.der", other.Der());
  ProgramRun run =
      Publish({"check", site_.string(), "--ca", Path("other-ca.der"), "--at", kAtText});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("not signed under the CA"), std::string::npos) << run.output;
  // The signer's certificate has expired by the service's clock.
  run = Publish({"check", site_.string(), "--ca", Path("ca.der"), "--at", "2028-12-15T09:00:00Z"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("not signed under the CA at this time"), std::string::npos)
      << run.output;
}

// A description the service could not be served from is refused with its line, exit 2, and
// the site folder is never created.
TEST_F(PublishTest, BadDescriptionsAreRefusedNamingTheLineWithNothingWritten) {
  const std::string channel = "<release>\n  <channel name=\"release\" major=\"32\">\n";
  const std::string plugin = "    <Plugin version=\"32.0.0.100\" installer=\"plugin-32.exe\"";
  const std::string end = "  </channel>\n</release>\n";
  struct Case {
    std::string text;
    std::string message;  // after "release.xml:"
  };
  const std::vector<Case> cases = {
      {channel + "    <Plugin version=\"32.0.0.100\" installer=\"missing.exe\"/>\n" + end,
       "3: no file "},
      {channel + "    <Flash version=\"32.0.0.100\" installer=\"plugin-32.exe\"/>\n" + end,
       "3: unknown edition <Flash>"},
      {"<release>\n  <channel name=\"stable\" major=\"32\">\n" + plugin + "/>\n" + end,
       "2: unknown channel 'stable'"},
      {channel + "    <Plugin version=\"32.0.100\" installer=\"plugin-32.exe\"/>\n" + end,
       "3: 'version' is not a version"},
      {channel + "    <Plugin version=\"32.0.0.x\" installer=\"plugin-32.exe\"/>\n" + end,
       "3: 'version' is not a version"},
      {channel + plugin +
           ">\n      <patch from=\"31.0.0.153\" installer=\"plugin-patch-31.exe\"\n"
           "             player32=\"old/gone.dll\"/>\n    </Plugin>\n" +
           end,
       "5: no file "},
      {channel + plugin +
           ">\n      <patch from=\"../../../etc\" installer=\"plugin-patch-31.exe\" "
           "player32=\"old/GlintPlugin32.dll\"/>\n    </Plugin>\n" +
           end,
       "4: 'from' is not a version"},
      {channel + plugin +
           ">\n      <patch from=\"32.0.0.100\" installer=\"plugin-patch-31.exe\" "
           "player32=\"old/GlintPlugin32.dll\"/>\n    </Plugin>\n" +
           end,
       "4: a patch from 32.0.0.100 must start below the version 32.0.0.100"},
      {channel + plugin + " minver=\"1.0.0.0\"/>\n" + end, "3: unknown attribute 'minver'"},
      {channel + plugin + " minVer=\"33.0.0.0\"/>\n" + end,
       "3: minVer 33.0.0.0 is above the version"},
      {channel + plugin + "/>\n" + end + "<release/>\n", "6: text after the <release> element"},
      {channel + plugin + "/>\n  </channel>\n  <channel name=\"release\" major=\"33\">\n" + plugin +
           "/>\n" + end,
       "5: the channel 'release' is described twice"},
      {"<release>\n  <channel name=\"release\" major=\"32\" checkFrequency=\"7\">\n" + plugin +
           "/>\n" + end,
       "2: 'checkFrequency' must be a number from 1 to 3"},
      {channel + plugin + ">\n" + end, "6: not well-formed XML"},
      {channel + plugin + "/>\n    <Plugin version=\"32.0.0.101\" installer=\"plugin-32.exe\"/>\n" +
           end,
       "4: the edition Plugin is described twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteHostFile(work_ / "bad.xml", c.text);
    ProgramRun run = Build("bad.xml");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.output.find("bad.xml:" + c.message), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Nothing was written."), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(site_));
  }
}

// The signer must chain to the CA the service has built in, with the key that belongs to its
// certificate; otherwise nothing is written. A chain through an intermediate is carried.
TEST_F(PublishTest, SignersThatDoNotChainToTheCaAreRefusedBeforeAnythingIsWritten) {
  Identity stranger_root = MakeRootCa("Stranger Root", ValidAround(kAt));
  SaveIdentity(IssueCertificate(stranger_root, "Stranger", CertKind::kEndEntity, ValidAround(kAt)),
               "stranger");
  ProgramRun run = Build("release.xml", "stranger");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.output.find("does not chain to the CA"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(site_));

  // The signer's certificate with another key.
  fs::copy_file(work_ / "stranger.key", work_ / "mismatch.key");
  fs::copy_file(work_ / "signer.der", work_ / "mismatch.der");
  run = Build("release.xml", "mismatch");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.output.find("does not belong to the certificate"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(site_));

  // Under an intermediate that is not a CA certificate, the chain is refused as the service
  // refuses it.
  Identity not_ca = IssueCertificate(ca_, "Not A CA", CertKind::kEndEntity, ValidAround(kAt));
  SaveIdentity(not_ca, "notca");
  SaveIdentity(IssueCertificate(not_ca, "Below Not A CA", CertKind::kEndEntity, ValidAround(kAt)),
               "below");
  run = Build("release.xml", "below", {"--chain", Path("notca.der")});
  EXPECT_EQ(run.exit_code, 2) << run.output;
  EXPECT_FALSE(fs::exists(site_));

  Identity intermediate = IssueIntermediates(ca_, 1, ValidAround(kAt)).front();
  SaveIdentity(intermediate, "intermediate");
  SaveIdentity(
      IssueCertificate(intermediate, "Deep Signer", CertKind::kEndEntity, ValidAround(kAt)),
      "deep");
  run = Build("release.xml", "deep");
  EXPECT_EQ(run.exit_code, 2) << "the intermediate is not carried";
  EXPECT_FALSE(fs::exists(site_));
  run = Build("release.xml", "deep", {"--chain", Path("intermediate.der")});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(VerifiedContent("32/install/install_all_win_pl_sgn.z"),
            ReadHostFile(work_ / "plugin-32.exe"));
}

// A rebuild with the same inputs touches nothing; a changed installer rewrites its downloads
// only. The same inputs give the same bytes (the RSA signature of the build's CA is itself
// deterministic, and no signing time is recorded).
TEST_F(PublishTest, RebuildsAreByteStableAndLeaveUnchangedFilesAlone) {
  ASSERT_EQ(Build().exit_code, 0);
  auto before = Snapshot();
  ProgramRun run = Build();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output.find("written"), std::string::npos) << run.output;
  EXPECT_EQ(Snapshot(), before);

  WriteHostFile(work_ / "pepper-32.exe", "#!/bin/sh\necho pepper 32.0.0.100, rebuilt\n");
  run = Build();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto after = Snapshot();
  for (const auto& [path, identity] : before) {
    bool pepper = path.find("install_all_win_pep_sgn.z") != std::string::npos;
    EXPECT_EQ(after[path] != identity, pepper) << path;
  }
  EXPECT_EQ(VerifiedContent("31/install/install_all_win_pep_sgn.z"),
            ReadHostFile(work_ / "pepper-32.exe"));

  // Two sites from the same inputs, signed by the CA's own RSA key, are identical byte for byte.
  fs::path first = site_;
  site_ = machine_root() / "site-ca-1";
  ASSERT_EQ(Build("release.xml", "ca").exit_code, 0);
  site_ = machine_root() / "site-ca-2";
  ASSERT_EQ(Build("release.xml", "ca").exit_code, 0);
  for (const auto& entry : fs::recursive_directory_iterator(site_)) {
    if (!entry.is_regular_file())
      continue;
    fs::path twin = machine_root() / "site-ca-1" / fs::relative(entry.path(), site_);
    EXPECT_EQ(ReadHostFile(entry.path()), ReadHostFile(twin)) << entry.path();
  }
}

// The site's owner may have left links in it: the build writes neither through a link at a
// file's name nor through a linked folder.
TEST_F(PublishTest, BuildNeverWritesThroughLinksInTheSite) {
  fs::path outside = machine_root() / "outside";
  WriteHostFile(outside / "target.txt", "not the site's");
  fs::create_directories(site_ / kSau);
  fs::create_symlink(outside / "target.txt", site_ / (std::string(kSau) + "currentmajor.xml"));
  fs::create_directory_symlink(outside, site_ / (std::string(kSau) + "32"));
  ProgramRun run = Build();
  EXPECT_EQ(run.exit_code, 1) << run.output;  // the linked folder cannot be written into
  EXPECT_EQ(ReadHostFile(outside / "target.txt"), "not the site's");
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside), fs::directory_iterator()).size(),
            1u);

  fs::remove(site_ / (std::string(kSau) + "32"));
  run = Build();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_FALSE(fs::is_symlink(site_ / (std::string(kSau) + "currentmajor.xml")));
  EXPECT_EQ(ReadHostFile(outside / "target.txt"), "not the site's");
}

// The same while the build runs: a thread keeps swapping a site folder for a link to a folder
// outside the site. Whatever each build manages, nothing lands outside.
TEST_F(PublishTest, AFolderSwappedForALinkDuringTheBuildIsNeverWrittenThrough) {
  fs::path outside = machine_root() / "outside";
  fs::create_directories(outside);
  fs::create_directories(site_ / kSau);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    fs::path folder = site_ / (std::string(kSau) + "32");
    fs::path aside = site_ / "aside";
    while (!stop) {
      std::error_code ignored;
      fs::rename(folder, aside, ignored);
      fs::create_directory_symlink(outside, folder, ignored);
      fs::remove(folder, ignored);
      fs::remove_all(aside, ignored);
    }
  });
  for (int round = 0; round < 6; ++round) {
    ProgramRun run = Build();
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.output;
  }
  stop = true;
  swapper.join();
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace glint::testing
