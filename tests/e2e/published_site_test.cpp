// A site built by glint-publish, served by a real web server (nginx from Debian's packages, on
// loopback, TLS from a test CA), updates a real machine: the update service downloads,
// verifies and starts the installer from it; a second release built into the same site then
// reaches the machine that has the first.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/update_machine.h"
#include "tests/support/loopback_port.h"
#include "tests/support/test_pki.h"
#include "tools/testhost/tls_identity.h"

namespace glint::testing {
namespace {

namespace fs = std::filesystem;

fs::path FindNginx() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (::access(candidate, X_OK) == 0)
      return candidate;
  }
  return {};
}

// nginx serving `root` over TLS on a free loopback port, in the foreground as one process,
// with every file it writes inside `folder`; stopped when the object goes.
class Nginx {
 public:
  Nginx(fs::path binary, fs::path folder)
      : binary_(std::move(binary)), folder_(std::move(folder)) {}
  ~Nginx() { Stop(); }

  bool Start(const fs::path& root, const std::string& name, const testhost::TlsFiles& tls) {
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = FreeLoopbackPort();
      fs::create_directories(folder_ / "temp");
      std::ofstream(folder_ / "nginx.conf")
          << "daemon off;\nmaster_process off;\npid " << (folder_ / "nginx.pid").string() << ";\n"
          << "error_log " << (folder_ / "error.log").string() << " info;\n"
          << "events { worker_connections 64; }\n"
          << "http {\n  access_log " << (folder_ / "access.log").string() << ";\n"
          << "  client_body_temp_path " << (folder_ / "temp").string() << ";\n"
          << "  proxy_temp_path " << (folder_ / "temp").string() << ";\n"
          << "  fastcgi_temp_path " << (folder_ / "temp").string() << ";\n"
          << "  uwsgi_temp_path " << (folder_ / "temp").string() << ";\n"
          << "  scgi_temp_path " << (folder_ / "temp").string() << ";\n"
          << "  default_type application/octet-stream;\n"
          << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n    server_name " << name
          << ";\n"
          << "    ssl_certificate " << tls.server_certificate.string() << ";\n"
          << "    ssl_certificate_key " << tls.server_key.string() << ";\n"
          << "    root " << root.string() << ";\n  }\n}\n";
      pid_t child = ::fork();
      if (child == 0) {
        std::string prefix = folder_.string() + "/", conf = (folder_ / "nginx.conf").string(),
                    errors = (folder_ / "error.log").string();
        ::execl(binary_.c_str(), "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), "-e",
                errors.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      pid_ = child;
      int status = 0;
      bool up =
          WaitUntil(
              [&] { return LoopbackAccepts(port_) || ::waitpid(pid_, &status, WNOHANG) == pid_; },
              std::chrono::seconds(20)) &&
          LoopbackAccepts(port_);
      if (!up) {
        Stop();  // the port was taken in between, or nginx refused its configuration
        pid_ = -1;
      }
    }
    return pid_ > 0;
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  int port() const { return port_; }
  std::string AccessLog() const {
    std::ifstream in(folder_ / "access.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string ErrorLog() const {
    std::ifstream in(folder_ / "error.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path binary_;
  fs::path folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class PublishedSiteTest : public UpdateMachineTest {
 protected:
  void SetUp() override {
    UpdateMachineTest::SetUp();
    nginx_binary_ = FindNginx();
    if (nginx_binary_.empty())
      GTEST_SKIP() << "nginx is not installed (apt-get install nginx); the published-site "
                      "road is not tested";
    work_ = machine_root() / "publisher";
    site_ = machine_root() / "site";
    fs::create_directories(work_);
    auto ca = DevelopmentCa();
    ASSERT_TRUE(ca.has_value());
    Identity signer = IssueCertificate(*ca, "Installer Signing", CertKind::kEndEntity,
                                       ValidAround(machine::EmulatedNowNs() / 1000000000));
    ASSERT_TRUE(SaveIdentity(signer, work_ / "signer.key", work_ / "signer.der"));
    ca_der_ = fs::path(GLINT_BUILD_DIR) / "dev-ca/ca.der";
  }

  // A release of the Plugin whose installer records `version` in the registry, as the real
  // installer does, and how it was started.
  void Publish(const std::string& version, int major) {
    std::string installer = "plugin-" + version + ".exe";
    std::ofstream(work_ / installer)
        << "#!/bin/sh\necho \"$0 $*\" >> '" << (machine_root() / "installer-ran.txt").string()
        << "'\n'" << BuiltProgram("glint-machine").string() << "' --machine '"
        << machine_root().string()
        << "' reg add 'HKLM\\SOFTWARE\\Quillmark\\GlintPlayerPlugin' Version REG_SZ " << version
        << " --view 32\n";
    std::ofstream(work_ / "release.xml")
        << "<release>\n  <channel name=\"release\" major=\"" << major
        << "\">\n    <Plugin version=\"" << version << "\" installer=\"" << installer
        << "\"/>\n  </channel>\n</release>\n";
    ProgramRun run =
        RunBuiltProgram(BuiltProgram("glint-publish"),
                        {"build", (work_ / "release.xml").string(), "--key",
                         (work_ / "signer.key").string(), "--cert", (work_ / "signer.der").string(),
                         "--ca", ca_der_.string(), "--out", site_.string()},
                        ProgramOptions{});
    ASSERT_EQ(run.exit_code, 0) << run.output;
  }

  bool PluginIs(const std::string& version) {
    return RegistryText("HKLM\\SOFTWARE\\Quillmark\\GlintPlayerPlugin").find(version) !=
           std::string::npos;
  }

  fs::path nginx_binary_;
  fs::path work_;
  fs::path site_;
  fs::path ca_der_;
};

TEST_F(PublishedSiteTest, ReleasesBuiltIntoOneSiteReachAMachineThroughNginx) {
  InstallPlugin("31.0.0.153");
  Publish("32.0.0.100", 32);

  testhost::TlsFiles tls;
  std::string message;
  ASSERT_TRUE(testhost::PrepareTlsFiles(machine_root() / "tls", {GLINT_UPDATE_DOWNLOAD_HOST_UTF8},
                                        tls, message))
      << message;
  Nginx nginx(nginx_binary_, machine_root() / "nginx");
  ASSERT_TRUE(nginx.Start(site_, GLINT_UPDATE_DOWNLOAD_HOST_UTF8, tls)) << nginx.ErrorLog();
  Tool({"host", "add", GLINT_UPDATE_DOWNLOAD_HOST_UTF8,
        "127.0.0.1:" + std::to_string(nginx.port())});
  Tool({"trust", "add", tls.ca_certificate.string()});

  EXPECT_EQ(Service("-install").exit_code, 0);
  EnableVerboseSilentUpdates();
  RunServiceOnce();
  ASSERT_TRUE(WaitUntil([&] { return PluginIs("32.0.0.100"); })) << Log();
  std::string ran = ReadHostFile(machine_root() / "installer-ran.txt");
  EXPECT_NE(ran.find("GlintPlayerInstaller.exe -install -iv 9"), std::string::npos) << ran;
  std::string access = nginx.AccessLog();
  for (const char* path :
       {"GET /pub/glintplayer/update/current/sau/currentmajor.xml ",
        "GET /pub/glintplayer/update/current/sau/31/xml/version.xml ",
        "GET /pub/glintplayer/update/current/sau/31/install/install_all_win_pl_sgn.z "})
    EXPECT_NE(access.find(std::string(path) + "HTTP/1.1\" 200"), std::string::npos) << path << "\n"
                                                                                    << access;

  // The next release, built into the same site while nginx serves it, reaches the machine that
  // now has the first one (it reads the folder of major 32, one behind the new current major).
  Publish("33.0.0.5", 33);
  RunServiceOnce();
  ASSERT_TRUE(WaitUntil([&] { return PluginIs("33.0.0.5"); })) << Log();
  access = nginx.AccessLog();
  EXPECT_NE(
      access.find("GET /pub/glintplayer/update/current/sau/32/install/install_all_win_pl_sgn.z "
                  "HTTP/1.1\" 200"),
      std::string::npos)
      << access;
  // The first release's folders stay as they were: older machines are still served.
  EXPECT_TRUE(fs::exists(site_ / "pub/glintplayer/update/current/sau/31/xml/version.xml"));
}

}  // namespace
}  // namespace glint::testing
