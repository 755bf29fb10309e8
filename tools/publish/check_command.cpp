// glint-publish check: reads a built site the way the update service reads the download host,
// with the engine's own parsers, limits and signature verification, and says what the
// service would do for each channel, edition and installed version.
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "common/wide_text.h"
#include "common/xml_limits.h"
#include "tools/cli/cli.h"
#include "tools/cli/win_errors.h"
#include "tools/machine/time_text.h"
#include "tools/publish/commands.h"
#include "tools/publish/description.h"
#include "tools/publish/scratch_machine.h"
#include "tools/publish/signing.h"
#include "update/engine/download_verifier.h"
#include "update/engine/installed_player.h"
#include "update/engine/manifests.h"
#include "update/engine/update_run_context.h"

namespace glint::publish {
namespace {

namespace cli = glint::tools::cli;
namespace fs = std::filesystem;

// The largest DWORD, so the cast of the message size in VerifyDownload loses nothing.
constexpr std::uintmax_t kMaxDownloadBytes = 0xFFFFFFFFu;

PlayerEdition EngineEdition(Edition edition) {
  switch (edition) {
    case Edition::kActiveX:
      return PlayerEdition::kActiveX;
    case Edition::kPlugin:
      return PlayerEdition::kPlugin;
    default:
      return PlayerEdition::kPepper;
  }
}

std::string Text(const PlayerVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
         std::to_string(v.buildMajor) + "." + std::to_string(v.buildMinor);
}

// The version just below `v`: its last non-zero part one less.
PlayerVersion Below(PlayerVersion v) {
  std::uint32_t* parts[] = {&v.major, &v.minor, &v.buildMajor, &v.buildMinor};
  for (int i = 3; i >= 0; --i) {
    if (*parts[i] > 0) {
      --*parts[i];
      break;
    }
  }
  return v;
}

// The CA as the service embeds it: DER (a PEM file is converted).
std::optional<std::string> ReadCaDer(const fs::path& path) {
  std::shared_ptr<X509> certificate = ReadCertificate(path);
  unsigned char* out = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, so it must be released with
  // OPENSSL_free once copied. An unreadable certificate or a failed encoding leaves the length at
  // zero or below and ends as nullopt.
  int length = certificate ? i2d_X509(certificate.get(), &out) : 0;
  std::string der(reinterpret_cast<char*>(out), length > 0 ? static_cast<std::size_t>(length) : 0);
  OPENSSL_free(out);
  if (der.empty())
    return std::nullopt;
  return der;
}

// A file of the site by its URL path, read up to `limit` bytes.
enum class Fetch { kRead, kMissing, kTooLarge };
Fetch ReadSiteFile(const fs::path& site,
                   const std::u16string& url_path,
                   std::uintmax_t limit,
                   std::string& body) {
  body.clear();
  std::string relative = WideToUtf8(url_path);
  // The leading slashes must go: joining a path with an absolute one would discard `site`.
  // "/pub/a.xml" becomes "pub/a.xml" below the site folder.
  fs::path file = site / fs::path(relative.substr(relative.find_first_not_of('/')));
  std::error_code error;
  if (!fs::is_regular_file(file, error))
    return Fetch::kMissing;
  // A body of exactly `limit` bytes is still read. If the size cannot be determined, file_size
  // returns the largest value, which also lands here.
  if (fs::file_size(file, error) > limit)
    return Fetch::kTooLarge;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  body = bytes.str();
  // An empty file counts as read: the failed insertion marks `bytes`, not `in`. Callers that need
  // content must test the body themselves, as VerifyDownload does. A file that cannot be opened is
  // reported as missing.
  return in ? Fetch::kRead : Fetch::kMissing;
}

// The player files a machine of a given version has ("VERSION=PLAYER32[:PLAYER64]").
struct PlayerFiles {
  fs::path player32;
  fs::path player64;
};
using PlayerFileMap = std::map<std::string, PlayerFiles>;

std::optional<PlayerFileMap> ParsePlayers(const std::vector<std::string>& texts,
                                          std::string& error) {
  PlayerFileMap players;
  for (const std::string& text : texts) {
    std::size_t equals = text.find('=');
    auto version = ParseStrictVersion(text.substr(0, equals));
    std::string files = equals == std::string::npos ? "" : text.substr(equals + 1);
    std::size_t colon = files.find(':');
    PlayerFiles entry{files.substr(0, colon),
                      colon == std::string::npos ? "" : files.substr(colon + 1)};
    if (entry.player64.empty())
      entry.player64 = entry.player32;
    std::error_code ignored;
    if (!version || entry.player32.empty() || !fs::is_regular_file(entry.player32, ignored) ||
        !fs::is_regular_file(entry.player64, ignored)) {
      error = "'" + text + "' is not VERSION=PLAYER32[:PLAYER64] with existing files";
      return std::nullopt;
    }
    // A version given twice keeps the files of its last entry. Simulate finds them again by
    // comparing this key with the text it builds from the installed version.
    players[version->text] = entry;
  }
  return players;
}

// Checks the site in two parts that share one failure count: first each file by itself, then a
// table of what happens for each channel, edition and installed version. The engine's parsers run
// against the scratch machine, so what is installed there and which log codes have been collected
// matter to the order of calls.
class Checker {
 public:
  Checker(const CheckArgs& args,
          ScratchMachine& machine,
          const std::string& ca,
          PlayerFileMap players)
      : args_(args), machine_(machine), ca_(ca), players_(std::move(players)) {}

  int Run() {
    std::cout << "Files of " << args_.site.string() << ":\n";
    // The text read here is parsed again for each table row, so nothing after it makes sense if it
    // is unusable.
    if (!CheckCurrentMajor())
      return cli::kExitFailure;
    CheckEveryFile();
    std::cout << "\nWhat the update service does ("
              << (WindowsVersionClass() == 3 ? "Windows 10" : "Windows 7") << ", 64-bit):\n";
    PrintRow("channel", "edition", "installed", "folder", "the service");
    for (bool beta : {false, true}) {
      for (Edition edition : kEditions) {
        std::vector<PlayerVersion> versions = InstalledVersions(edition, beta);
        // An edition missing from a channel is shown as a row but not counted as a failure.
        if (versions.empty())
          PrintRow(beta ? "beta" : "release", EditionName(edition), "any", "",
                   "nothing: not published in the current major's version.xml (1437)");
        for (const PlayerVersion& installed : versions)
          Simulate(edition, beta, installed);
      }
    }
    std::cout << "\n"
              << (failures_ == 0 ? "No problems." : std::to_string(failures_) + " problem(s).")
              << "\n";
    return failures_ == 0 ? 0 : cli::kExitFailure;
  }

 private:
  static void PrintRow(const std::string& a,
                       const std::string& b,
                       const std::string& c,
                       const std::string& d,
                       const std::string& e) {
    std::cout << "  " << std::left << std::setw(8) << a << std::setw(8) << b << std::setw(14) << c
              << std::setw(18) << d << e << "\n";
  }

  // Joins the new problem codes with commas, or gives "-" if there are none. Call it right after
  // the parse it should explain; elsewhere NewLogCodes is called and its result discarded so that
  // older codes do not leak into a later message.
  std::string ProblemCodes() {
    std::string codes;
    for (const auto& logged : machine_.NewLogCodes()) {
      if (logged.problem)
        codes += (codes.empty() ? "" : ",") + logged.code;
    }
    return codes.empty() ? "-" : codes;
  }

  // Counts and prints one line of the file list; Row does the same for the table.
  void Report(bool ok, const std::string& path, const std::string& what) {
    if (!ok)
      ++failures_;
    std::cout << "  " << (ok ? "ok    " : "FAIL  ") << path << "  " << what << "\n";
  }

  bool CheckCurrentMajor() {
    Fetch fetch = ReadSiteFile(args_.site, kCurrentMajorPath, kMaxManifestBytes, current_major_);
    EditionRecords records;
    FrequencyCell frequency;
    (void)machine_.NewLogCodes();
    // The body is kept in `current_major_`, while these records serve just this check and its
    // message. Later steps parse the body anew for each machine they install.
    bool parsed = fetch == Fetch::kRead && ParseCurrentMajor(current_major_, records, frequency);
    std::string path = WideToUtf8(kCurrentMajorPath);
    if (!parsed) {
      Report(false, path,
             fetch == Fetch::kMissing ? "missing: every machine stops here (1476)"
             : fetch == Fetch::kTooLarge
                 ? "larger than the service reads (1475)"
                 : "does not parse (codes " + ProblemCodes() + ", then 1476)");
      return false;
    }
    Report(true, path,
           "release major " + std::to_string(records[0]->major) + ", beta major " +
               std::to_string(records[0]->majorBeta));
    return true;
  }

  // Every manifest and download below the update folder, as the service would read it.
  void CheckEveryFile() {
    fs::path root = args_.site / "pub/glintplayer/update/current/sau";
    std::error_code error;
    std::vector<fs::path> files;
    // The error-code forms turn a missing root into an empty list instead of an exception.
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_regular_file())
        files.push_back(it->path());
    }
    // Directory order is unspecified; sorting keeps the output the same from run to run.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::string url = "/" + fs::relative(file, args_.site).generic_string();
      if (file.filename() == "version.xml")
        CheckVersionManifest(url);
      else if (file.filename() == "patch.xml")
        CheckPatchManifest(url);
      else if (file.filename().string().ends_with("_sgn.z"))
        Report(VerifyDownload(Utf8ToWide(url)) == "", url, DownloadSummary(Utf8ToWide(url)));
    }
  }

  void CheckVersionManifest(const std::string& url) {
    std::string body;
    Fetch fetch = ReadSiteFile(args_.site, Utf8ToWide(url), kMaxManifestBytes, body);
    std::string announced;
    // The manifest is parsed once per edition with a fresh record, because a parse looks for the
    // edition named in the record. One announced edition is enough to pass; the codes are printed
    // only when there is none.
    for (Edition edition : kEditions) {
      EditionUpdateInfo record;
      record.edition = EngineEdition(edition);
      std::uint32_t frequency = 0;
      if (fetch == Fetch::kRead && ParseVersionManifest(body, record, frequency))
        announced += std::string(announced.empty() ? "" : ", ") + EditionName(edition) + " " +
                     Text(record.latest);
    }
    std::string codes = ProblemCodes();
    Report(!announced.empty(), url,
           announced.empty()
               ? (fetch == Fetch::kTooLarge ? "larger than the service reads (1408)"
                                            : "announces no edition (codes " + codes + ")")
               : announced);
  }

  void CheckPatchManifest(const std::string& url) {
    std::string body;
    Fetch fetch = ReadSiteFile(args_.site, Utf8ToWide(url), kMaxManifestBytes, body);
    bool ok = fetch == Fetch::kRead;
    for (Edition edition : kEditions) {
      EditionUpdateInfo record;
      record.edition = EngineEdition(edition);
      // Unlike version.xml, this manifest has to parse for each edition. After the first failure
      // the remaining parses are skipped.
      ok = ok && ParsePatchManifest(body, record);
    }
    std::vector<std::string> problems;
    for (const auto& logged : machine_.NewLogCodes()) {
      // The rfind call with position 0 tests for the prefix "11". This filter affects only the
      // code named in the message; whether the file passes is already settled by `ok`.
      if (logged.problem && logged.code != "1447" && logged.code.rfind("11", 0) != 0)
        problems.push_back(
            logged.code);  // 1447 is an entry for another edition; 11xx: no player file here
    }
    Report(ok, url,
           ok ? "parses"
           : fetch == Fetch::kTooLarge
               ? "larger than the service reads (1408)"
               : "does not parse (codes " +
                     (problems.empty() ? std::string("-") : problems.front()) + ")");
  }

  // "" when the download verifies under the CA; else why not (cached per path).
  std::string VerifyDownload(const std::u16string& url) {
    // Failures are cached as well as successes, so a download shared by many table rows is
    // verified once and gives the same answer in each.
    auto known = verified_.find(url);
    if (known != verified_.end())
      return known->second;
    std::string message;
    Fetch fetch = ReadSiteFile(args_.site, url, kMaxDownloadBytes, message);
    std::string result;
    if (fetch == Fetch::kMissing) {
      result = "missing";
    } else if (fetch == Fetch::kTooLarge || message.empty()) {
      result = message.empty() ? "empty" : "larger than the service reads";
    } else {
      DownloadVerifier verifier(reinterpret_cast<const unsigned char*>(ca_.data()), ca_.size());
      std::unique_ptr<BYTE[]> content;
      DWORD length = 0;
      // Cleared so that an error described below comes from this verification and not from an
      // earlier call.
      SetLastError(0);
      if (!verifier.VerifySignedMessage(reinterpret_cast<const BYTE*>(message.data()),
                                        static_cast<DWORD>(message.size()), content, length)) {
        result =
            "not signed under the CA at this time (" + cli::DescribeError(GetLastError()) + ")";
      } else {
        // The size is stored only on success. DownloadSummary relies on this: it verifies first
        // and reads the size only if no problem came back.
        sizes_[url] = length;
      }
    }
    verified_[url] = result;
    return result;
  }

  std::string DownloadSummary(const std::u16string& url) {
    std::string problem = VerifyDownload(url);
    return problem.empty()
               ? "signed, verifies, " + std::to_string(sizes_[url]) + " bytes of installer"
               : problem;
  }

  // Chooses the versions to simulate. Those named by the user, including the ones with player
  // files, are taken as given for each edition and channel, without sorting or removing
  // duplicates. Otherwise they are derived from the published manifests, and an empty result makes
  // Run print its "not published" row.
  std::vector<PlayerVersion> InstalledVersions(Edition edition, bool beta) {
    std::vector<PlayerVersion> versions;
    if (!args_.installed.empty() || !players_.empty()) {
      std::vector<std::string> texts = args_.installed;
      for (const auto& entry : players_)
        texts.push_back(entry.first);
      for (const std::string& text : texts) {
        PlayerVersion version;
        if (ParseVersionText(text, version))
          versions.push_back(version);
      }
      return versions;
    }
    // The machine of a fresh install of the channel: it reads the current major's folder.
    machine_.Uninstall(EditionName(edition));
    EditionRecords records;
    FrequencyCell frequency;
    if (!machine_.Install(EditionName(edition), "0.0.0.0", beta) ||
        !ParseCurrentMajor(current_major_, records, frequency))
      return versions;
    // Engine editions count from 1 and the records from 0.
    EditionUpdateInfo& record = *records[static_cast<std::size_t>(EngineEdition(edition)) - 1];
    std::string body;
    if (ReadSiteFile(args_.site, record.versionXmlPath, kMaxManifestBytes, body) != Fetch::kRead ||
        !ParseVersionManifest(body, record, *frequency)) {
      (void)machine_.NewLogCodes();
      return versions;  // this channel does not publish the edition
    }
    (void)machine_.NewLogCodes();
    std::int32_t major = beta ? record.majorBeta : record.major;
    const PlayerVersion& loud = beta ? record.loudVerBeta : record.loudVer;
    versions = {record.latest, Below(record.latest), loud};
    if (!record.minVer.IsZero())
      versions.push_back(Below(record.minVer));
    if (major > 1)
      versions.push_back(PlayerVersion{static_cast<std::uint32_t>(major - 1), 0, 0, 1, {}});
    if (major > 2)
      versions.push_back(PlayerVersion{static_cast<std::uint32_t>(major - 2), 0, 0, 1, {}});
    // Newest first for the table. Sorting is also what lets std::unique work, since it removes
    // only neighbouring duplicates, for instance when the loud version equals the latest.
    std::sort(versions.begin(), versions.end(), [](const PlayerVersion& a, const PlayerVersion& b) {
      return CompareVersions(a, b) > 0;
    });
    versions.erase(std::unique(versions.begin(), versions.end(),
                               [](const PlayerVersion& a, const PlayerVersion& b) {
                                 return CompareVersions(a, b) == 0;
                               }),
                   versions.end());
    // A zero version can come from a loud version that is zero or from Below, and stands for no
    // installed player worth a row.
    std::erase_if(versions, [](const PlayerVersion& v) { return v.IsZero(); });
    return versions;
  }

  // Plays one update check for one installed version and prints one row. It follows the manifests
  // in order: current major, version.xml, the decision whether to update, patch.xml, then the
  // download itself. Each row starts with an uninstall so that the previous row's player does not
  // influence it.
  void Simulate(Edition edition, bool beta, const PlayerVersion& installed) {
    const char* word = EditionName(edition);
    machine_.Uninstall(word);
    EditionRecords records;
    FrequencyCell frequency;
    (void)machine_.NewLogCodes();
    // Versions without listed player files get empty paths and are installed all the same.
    auto files = players_.find(Text(installed));
    PlayerFiles player = files != players_.end() ? files->second : PlayerFiles{};
    // The current major is parsed after the install, so that the folder in the record suits the
    // version and channel just installed.
    if (!machine_.Install(word, Text(installed), beta, player.player32, player.player64) ||
        !ParseCurrentMajor(current_major_, records, frequency)) {
      Row(edition, beta, installed, "", false, "the check's machine failed");
      return;
    }
    EditionUpdateInfo& record = *records[static_cast<std::size_t>(EngineEdition(edition)) - 1];
    std::string base = WideToUtf8(record.basePath);
    // Skips the five characters of "/sau/", so a base path ending in "/sau/32/" is shown as "32/".
    std::string folder = base.substr(base.find("/sau/") + 5);
    std::string body;
    Fetch fetch = ReadSiteFile(args_.site, record.versionXmlPath, kMaxManifestBytes, body);
    if (fetch != Fetch::kRead || !ParseVersionManifest(body, record, *frequency)) {
      std::string codes = ProblemCodes();
      // Only 1437 standing alone is harmless. If another problem code was logged with it, the
      // joined text differs and the row counts as a failure.
      if (fetch == Fetch::kRead && codes == "1437") {  // a manifest without this edition
        Row(edition, beta, installed, folder, true, "nothing: not published in this folder (1437)");
        return;
      }
      Row(edition, beta, installed, folder, false,
          "nothing: " +
              std::string(fetch == Fetch::kMissing ? "no version.xml here" : "version.xml fails") +
              " (" + codes + ")");
      return;
    }
    if (!NeedsUpdate(record)) {
      bool below_minimum = false;
      for (const auto& logged : machine_.NewLogCodes())
        below_minimum = below_minimum || logged.code == "1633";
      // The order of the cases matters: a version below the minimum is reported as such even if a
      // newer one exists, and the ActiveX reason applies only when there is a newer version to
      // withhold. What remains is up to date.
      std::string why = below_minimum ? "below minVer " + Text(record.minVer) + " (1633)"
                        : edition == Edition::kActiveX && WindowsVersionClass() == 3 &&
                                CompareVersions(record.latest, installed) > 0
                            ? "ActiveX is not updated on Windows 8 and later"
                            : "up to date (latest " + Text(record.latest) + ")";
      Row(edition, beta, installed, folder, true, "nothing: " + why);
      return;
    }
    fetch = ReadSiteFile(args_.site, record.patchXmlPath, kMaxManifestBytes, body);
    // An unreadable patch.xml does not fail the row by itself: the outcome rests on the download
    // chosen next, and a successful row carries a note about it.
    bool patches_read = fetch == Fetch::kRead && ParsePatchManifest(body, record);
    (void)machine_.NewLogCodes();
    std::u16string download = record.patchApplicable ? record.patchPath : record.installerPath;
    // Usually answered from the cache if CheckEveryFile has already met the same URL path;
    // otherwise the file is read and verified now.
    std::string problem = VerifyDownload(download);
    std::string what =
        (record.patchApplicable ? "patch " : "full installer ") + WideToUtf8(download);
    if (!patches_read)
      what += " (patch.xml unreadable: no patch is tried)";
    if (problem.empty())
      Row(edition, beta, installed, folder, true, what + " to " + Text(record.latest));
    else
      Row(edition, beta, installed, folder, false,
          "failure 1217: " + WideToUtf8(download) + " " + problem);
  }

  void Row(Edition edition,
           bool beta,
           const PlayerVersion& installed,
           const std::string& folder,
           bool ok,
           const std::string& what) {
    if (!ok)
      ++failures_;
    PrintRow(beta ? "beta" : "release", EditionName(edition), Text(installed), folder,
             (ok ? "" : "FAIL ") + what);
  }

  // The arguments and the machine are held by reference and must outlive the checker, whereas the
  // CA bytes and the player map are its own.
  const CheckArgs& args_;
  ScratchMachine& machine_;
  std::string ca_;
  std::string current_major_;
  std::map<std::u16string, std::string> verified_;
  std::map<std::u16string, DWORD> sizes_;
  PlayerFileMap players_;
  // Raised by Report and Row alone; any value above zero turns the exit code into a failure.
  int failures_ = 0;
};

}  // namespace

int RunCheck(const CheckArgs& args) {
  // Checked strictly here because InstalledVersions silently skips a text it cannot parse, and a
  // mistyped version would simply be absent from the table.
  for (const std::string& text : args.installed) {
    if (!ParseStrictVersion(text))
      return cli::UsageError(kTool, "'" + text + "' is not a version (four dotted numbers)");
  }
  std::int64_t at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // Without a given time the current one stands; otherwise ParseUtc replaces it. The value becomes
  // the scratch machine's clock.
  if (!args.at.empty() && !tools::ParseUtc(args.at, at_ns))
    return cli::UsageError(kTool, "'" + args.at + "' is not a time like 2026-12-15T09:00:00Z");
  auto ca = ReadCaDer(args.ca);
  if (!ca)
    return cli::UsageError(kTool,
                           "cannot read a certificate (DER or PEM) from " + args.ca.string());
  std::error_code error;
  if (!fs::is_directory(args.site, error))
    return cli::UsageError(kTool, "no site folder " + args.site.string());
  std::string problem;
  auto players = ParsePlayers(args.players, problem);
  if (!players)
    return cli::UsageError(kTool, problem);
  // Created last, once the inputs have been accepted, so a failure from here on is reported as one
  // of work and not of usage.
  auto machine = ScratchMachine::Create(at_ns, args.windows, problem);
  if (!machine)
    return cli::Failure(kTool, problem);
  return Checker(args, *machine, *ca, std::move(*players)).Run();
}

}  // namespace glint::publish
