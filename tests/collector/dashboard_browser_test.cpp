// The dashboard in a real browser: headless Chromium (Debian's package) loads the page, and the
// numbers in the DOM it built are the numbers that were sent. A screenshot is kept in the build
// folder (test-artifacts/collector-dashboard.png) for a person to look at.
#include <gtest/gtest.h>

#include <regex>

#include "tests/collector/collector_process.h"
#include "tests/support/program_runner.h"

namespace glint::testing {
namespace {

std::filesystem::path Chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (std::filesystem::exists(path))
      return path;
  }
  return {};
}

ProgramRun RunChromium(const std::filesystem::path& profile, std::vector<std::string> args) {
  // Root cannot use the browser's sandbox; the page is our own, on loopback.
  std::vector<std::string> all = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                  "--user-data-dir=" + profile.string()};
  all.insert(all.end(), args.begin(), args.end());
  ProgramOptions options;
  options.deadline = std::chrono::seconds(90);
  options.separate_errors = true;
  options.environment = {{"HOME", profile.string()}};
  return RunBuiltProgram(Chromium(), all, options);
}

// The count in the row labelled `label` of the table with id `table`, as the DOM holds it.
long DomCount(const std::string& dom, const std::string& table, const std::string& label) {
  std::size_t section = dom.find("<section id=\"" + table + "\"");
  if (section == std::string::npos)
    return -1;
  std::size_t end = dom.find("</section>", section);
  std::string part = dom.substr(section, end - section);
  std::smatch match;
  std::regex row("<td class=\"label\">" +
                 std::regex_replace(label, std::regex(R"([.:()])"), R"(\$&)") +
                 "</td><td class=\"count\">([0-9]+)</td>");
  return std::regex_search(part, match, row) ? std::stol(match[1]) : -1;
}

TEST(CollectorDashboardBrowser, TheNumbersChromiumShowsAreTheNumbersSent) {
  if (Chromium().empty())
    GTEST_SKIP() << "Chromium is not installed (Debian package chromium); ./dev test installs it";
  CollectorProcess collector;
  ASSERT_TRUE(collector.Start());
  // API 3 (Canvas) 7 times and API 88 twice in one entry: two hits; a log text in a third.
  ASSERT_EQ(collector.PostReport(SampleReport("3|88|GLM12", 2, "", 0)).status, 200);
  ASSERT_EQ(collector.PostReport(SampleReport("3|GLM12", 5, "Shader cache <miss>", 4)).status, 200);
  ASSERT_EQ(collector.PostReport("not a report").status, 400);

  std::filesystem::path profile = collector.folder() / "chromium";
  std::string url = "http://127.0.0.1:" + std::to_string(collector.dashboard_port()) + "/";
  ProgramRun dom = RunChromium(profile, {"--dump-dom", url});
  ASSERT_EQ(dom.exit_code, 0) << dom.errors;
  EXPECT_NE(dom.output.find("<td class=\"count\" id=\"hits\">2</td>"), std::string::npos)
      << dom.output;
  EXPECT_NE(dom.output.find("<td class=\"count\" id=\"rejected\">1</td>"), std::string::npos);
  EXPECT_NE(dom.output.find("<td class=\"count\" id=\"documents\">3</td>"), std::string::npos);
  EXPECT_EQ(DomCount(dom.output, "api", "glint.display::Canvas"), 7) << dom.output;
  EXPECT_EQ(DomCount(dom.output, "glm", "12"), 7);
  EXPECT_EQ(DomCount(dom.output, "logs", "Shader cache &lt;miss&gt;"), 4);
  // The charts are drawn on the server: one SVG per table, no script anywhere.
  EXPECT_NE(dom.output.find("<svg"), std::string::npos);
  EXPECT_EQ(dom.output.find("<script"), std::string::npos);

  std::filesystem::path artifacts = std::filesystem::path(GLINT_BUILD_DIR) / "test-artifacts";
  std::filesystem::create_directories(artifacts);
  std::filesystem::path shot = artifacts / "collector-dashboard.png";
  std::filesystem::remove(shot);
  ProgramRun picture =
      RunChromium(profile, {"--screenshot=" + shot.string(), "--window-size=1000,1800", url});
  EXPECT_EQ(picture.exit_code, 0) << picture.errors;
  EXPECT_TRUE(std::filesystem::exists(shot));
}

}  // namespace
}  // namespace glint::testing
