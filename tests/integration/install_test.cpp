// cmake --install into a staging folder: the layout, the unit as
// systemd-analyze sees it, the man pages as groff reads them, and the
// example configuration as the agent reads it.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/integration/service_harness.h"

namespace ombrix::test {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status;
  std::string out;
};

Ran run(const std::vector<std::string>& argv, const fs::path& dir, const std::map<std::string, std::string>& env = {}) {
  Process p(argv, childEnvironment(env), dir);
  const auto status = p.wait(120s);
  return {status.value_or(-1), p.stdoutText() + p.stderrText()};
}

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    staging_ = new TempRoot;
    const Ran r = run({OMBRIX_CMAKE, "--install", OMBRIX_BINARY_DIR, "--prefix", "/usr"}, staging_->path(),
                      {{"DESTDIR", (staging_->path() / "root").string()}});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  static void TearDownTestSuite() { delete staging_; }
  static fs::path root() { return staging_->path() / "root"; }
  static fs::path at(const std::string& path) { return root() / path.substr(1); }

  static TempRoot* staging_;
};
TempRoot* Install::staging_ = nullptr;

TEST_F(Install, LaysOutProgramsCatalogGroupsExamplesUnitAndPages) {
  for (const char* path :
       {"/usr/sbin/morvek", "/usr/sbin/rekonf", "/usr/bin/morvek-query", "/usr/bin/morvek-exporter"}) {
    EXPECT_EQ(fs::status(at(path)).permissions() & fs::perms::owner_exec, fs::perms::owner_exec) << path;
  }
  // Where catopen looks without NLSPATH: /usr/share/locale/%l/LC_MESSAGES.
  const std::string catalog = readFile(fs::path(OMBRIX_BINARY_DIR) / "share/nls/qpfombrix.cat");
  for (const char* path :
       {"/usr/share/locale/C/LC_MESSAGES/qpfombrix.cat", "/usr/share/locale/en/LC_MESSAGES/qpfombrix.cat"}) {
    EXPECT_EQ(readFile(at(path)), catalog) << path;
  }
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(OMBRIX_SOURCE_DIR) / "data")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("pmgroups") && name.ends_with(".txt")) {
      EXPECT_EQ(readFile(at("/opt/tavix/ombrix/" + name)), readFile(entry.path())) << name;
    }
  }
  for (const char* path :
       {"/etc/opt/tavix/ombrix/ombrix.conf.example", "/etc/opt/tavix/ombrix/ombrix.pam.example",
        "/etc/opt/tavix/ombrix/morvek-exporter.conf.example", "/usr/lib/systemd/system/morvek.service",
        "/usr/share/man/man8/morvek.8", "/usr/share/man/man8/rekonf.8", "/usr/share/man/man1/morvek-query.1",
        "/usr/share/man/man1/morvek-exporter.1", "/usr/share/ombrix/grafana/ombrix-dashboard.json"}) {
    EXPECT_TRUE(fs::is_regular_file(at(path))) << path;
  }
  EXPECT_FALSE(fs::exists(at("/etc/opt/tavix/ombrix/ombrix.conf"))) << "the administrator's own file";
  const std::string pam = readFile(at("/etc/opt/tavix/ombrix/ombrix.pam.example"));
  EXPECT_NE(pam.find("@include common-auth\n@include common-account\n"), std::string::npos);
}

// systemd-analyze verifies the unit as installed, its program taken from
// the staging folder, and scores its hardening.
TEST_F(Install, TheUnitVerifiesAndKeepsItsHardening) {
  const std::string unit = readFile(at("/usr/lib/systemd/system/morvek.service"));
  EXPECT_NE(unit.find("\nType=simple\n"), std::string::npos);
  EXPECT_NE(unit.find("\nExecStart=/usr/sbin/morvek\n"), std::string::npos);
  const fs::path dir = staging_->path() / "verify";
  fs::create_directories(dir);
  writeFile(dir / "morvek.service",
            std::regex_replace(unit, std::regex("\nExecStart=/usr/sbin/morvek\n"),
                               "\nExecStart=" + at("/usr/sbin/morvek").string() + "\n"));
  const Ran verify = run({OMBRIX_SYSTEMD_ANALYZE, "verify", (dir / "morvek.service").string()}, dir,
                         {{"MANPATH", at("/usr/share/man").string()}});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(verify.out, "");
  // The exposure level, in tenths, may not rise above today's 2.8.
  const Ran security = run({OMBRIX_SYSTEMD_ANALYZE, "security", "--offline=true", "--threshold=28",
                            (dir / "morvek.service").string()},
                           dir);
  EXPECT_EQ(security.status, 0) << security.out;
  EXPECT_NE(security.out.find("Overall exposure level for morvek.service: "), std::string::npos) << security.out;
}

TEST_F(Install, ManPagesReadCleanlyAndListMorvekQuerysExitStatuses) {
  for (const char* page : {"man8/morvek.8", "man8/rekonf.8", "man1/morvek-query.1", "man1/morvek-exporter.1"}) {
    const Ran groff = run({OMBRIX_GROFF, "-man", "-Tutf8", "-ww", "-z", at("/usr/share/man/").string() + page},
                          staging_->path());
    EXPECT_EQ(groff.status, 0) << page;
    EXPECT_EQ(groff.out, "") << page;
  }
  const Ran help = run({program("morvek-query"), "--help"}, staging_->path());
  EXPECT_EQ(help.status, 0);
  const std::string page = readFile(at("/usr/share/man/man1/morvek-query.1"));
  std::istringstream lines(help.out.substr(help.out.find("Exit status:\n")));
  std::string line;
  std::getline(lines, line);
  int statuses = 0;
  const std::regex status("  ([0-9])  (.*)");
  for (std::smatch m; std::getline(lines, line) && std::regex_match(line, m, status); ++statuses) {
    EXPECT_NE(page.find(".B " + m[1].str() + "\n" + m[2].str() + "\n"), std::string::npos) << line;
  }
  EXPECT_EQ(statuses, 9);
}

TEST_F(Install, TheAgentServesWithTheExampleConfiguration) {
  std::string config = readFile(at("/etc/opt/tavix/ombrix/ombrix.conf.example"));
  const auto port = config.find("Listen 127.0.0.1 9080\n");
  ASSERT_NE(port, std::string::npos);
  config.replace(port, 22, "Listen 127.0.0.1 %PORT%\n");
  ServiceAgent agent(config);
  EXPECT_TRUE(agent.serving());
}

}  // namespace
}  // namespace ombrix::test
