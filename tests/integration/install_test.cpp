// cmake --install into a staging folder: the layout and its manifest, the
// units as systemd-analyze sees them, the man pages as groff reads them,
// the logrotate file as logrotate runs it, the PAM example as PAM expands
// it, and the example configuration as the agent reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>

#include "agent/platform/scoped_fd.h"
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
    // cmake --install writes its manifest into the build tree, and each test
    // of the suite installs in a process of its own: they take turns, and
    // each keeps a copy of the manifest of its own install.
    const fs::path build(OMBRIX_BINARY_DIR);
    const ScopedFd lock(::open((build / "install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    const Ran r = run({OMBRIX_CMAKE, "--install", OMBRIX_BINARY_DIR, "--prefix", "/usr"}, staging_->path(),
                      {{"DESTDIR", root().string()}});
    ASSERT_EQ(r.status, 0) << r.out;
    fs::copy_file(build / "install_manifest.txt", manifest());
  }
  static void TearDownTestSuite() { delete staging_; }
  static fs::path root() { return staging_->path() / "root"; }
  static fs::path at(const std::string& path) { return root() / path.substr(1); }
  static fs::path manifest() { return staging_->path() / "install_manifest.txt"; }

  static TempRoot* staging_;
};
TempRoot* Install::staging_ = nullptr;

TEST_F(Install, LaysOutProgramsCatalogGroupsExamplesUnitAndPages) {
  for (const char* path : {"/usr/sbin/morvek", "/usr/sbin/rekonf", "/usr/bin/morvek-query", "/usr/bin/morvek-exporter",
                           "/usr/bin/morvek-top"}) {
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
        "/etc/opt/tavix/ombrix/morvek-exporter.conf.example", "/etc/opt/tavix/ombrix/morvek-exporter-web.yml.example",
        "/usr/lib/systemd/system/morvek.service", "/usr/lib/systemd/system/morvek-exporter.service",
        "/etc/logrotate.d/ombrix",
        "/usr/share/man/man8/morvek.8", "/usr/share/man/man8/rekonf.8", "/usr/share/man/man1/morvek-query.1",
        "/usr/share/man/man1/morvek-exporter.1", "/usr/share/man/man1/morvek-top.1",
        "/usr/share/ombrix/grafana/ombrix-dashboard.json"}) {
    EXPECT_TRUE(fs::is_regular_file(at(path))) << path;
  }
  EXPECT_FALSE(fs::exists(at("/etc/opt/tavix/ombrix/ombrix.conf"))) << "the administrator's own file";
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The manifest names every file the install wrote, each once, by its path
// without DESTDIR: what it lists is what an administrator removes again.
TEST_F(Install, TheManifestListsEveryFileItWroteOnce) {
  std::vector<std::string> listed = linesOf(readFile(manifest()));
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    if (!entry.is_directory()) written.push_back("/" + entry.path().lexically_relative(root()).string());
  }
  std::sort(listed.begin(), listed.end());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(listed, written);
}

// The PAM service as PAM reads it on this machine, its includes expanded
// from /etc/pam.d: no authentication line takes nullok, so an account with
// an empty password cannot log in; and each directive says what it is for.
TEST_F(Install, ThePamExampleRefusesEmptyPasswordsAndExplainsEachLine) {
  const std::vector<std::string> example = linesOf(readFile(at("/etc/opt/tavix/ombrix/ombrix.pam.example")));
  std::vector<std::string> stack;
  bool commented = false;
  for (const std::string& line : example) {
    if (line.empty() || line.starts_with("#")) {
      commented = !line.empty();
      continue;
    }
    EXPECT_TRUE(commented) << "no comment above: " << line;
    commented = false;
    if (line.starts_with("@include ")) {
      for (const std::string& included : linesOf(readFile(fs::path("/etc/pam.d") / line.substr(9)))) {
        stack.push_back(included);
      }
    } else {
      stack.push_back(line);
    }
  }
  int auth = 0;
  for (const std::string& line : stack) {
    if (!line.starts_with("auth")) continue;
    ++auth;
    EXPECT_EQ(line.find("nullok"), std::string::npos) << line;
  }
  EXPECT_GT(auth, 0);
}

// The message log rotated under a writer that holds it open for appending,
// as the agent does for its whole run: the old lines move to the rotated
// file, and the next line starts the emptied log.
TEST_F(Install, LogrotateRotatesTheMessageLogUnderItsWriter) {
  const std::string config = readFile(at("/etc/logrotate.d/ombrix"));
  ASSERT_NE(config.find("/var/log/ombrix.log {"), std::string::npos) << config;
  const fs::path dir = staging_->path() / "logrotate";
  fs::create_directories(dir);
  const fs::path log = dir / "ombrix.log";
  writeFile(dir / "ombrix", std::regex_replace(config, std::regex("/var/log/ombrix\\.log"), log.string()));
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> writer(std::fopen(log.c_str(), "a"), std::fclose);
  ASSERT_NE(writer, nullptr);
  std::setvbuf(writer.get(), nullptr, _IONBF, 0);
  std::fputs("before\n", writer.get());
  const Ran rotate = run({OMBRIX_LOGROTATE, "--force", "--state", (dir / "state").string(), (dir / "ombrix").string()}, dir);
  EXPECT_EQ(rotate.status, 0) << rotate.out;
  std::fputs("after\n", writer.get());
  EXPECT_EQ(readFile(dir / "ombrix.log.1"), "before\n");
  EXPECT_EQ(readFile(log), "after\n");
}

// systemd-analyze verifies each unit as installed, its program taken from
// the staging folder, and scores its hardening.
TEST_F(Install, TheUnitsVerifyAndKeepTheirHardening) {
  struct Unit {
    const char* name;
    const char* program;
    const char* arguments;
    int exposure;  // in tenths; may not rise above today's
  };
  for (const Unit& u : {Unit{"morvek.service", "/usr/sbin/morvek", "", 28},
                        Unit{"morvek-exporter.service", "/usr/bin/morvek-exporter",
                             " --config /etc/opt/tavix/ombrix/morvek-exporter.conf", 12}}) {
    SCOPED_TRACE(u.name);
    const std::string unit = readFile(at(std::string("/usr/lib/systemd/system/") + u.name));
    EXPECT_NE(unit.find("\nType=simple\n"), std::string::npos);
    const std::string exec = std::string("\nExecStart=") + u.program + u.arguments + "\n";
    ASSERT_NE(unit.find(exec), std::string::npos);
    const fs::path dir = staging_->path() / "verify";
    fs::create_directories(dir);
    std::string staged = unit;
    staged.replace(staged.find(exec), exec.size(), "\nExecStart=" + at(u.program).string() + u.arguments + "\n");
    writeFile(dir / u.name, staged);
    const Ran verify = run({OMBRIX_SYSTEMD_ANALYZE, "verify", (dir / u.name).string()}, dir,
                           {{"MANPATH", at("/usr/share/man").string()}});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_EQ(verify.out, "");
    const Ran security = run({OMBRIX_SYSTEMD_ANALYZE, "security", "--offline=true",
                              "--threshold=" + std::to_string(u.exposure), (dir / u.name).string()},
                             dir);
    EXPECT_EQ(security.status, 0) << security.out;
    EXPECT_NE(security.out.find(std::string("Overall exposure level for ") + u.name + ": "), std::string::npos)
        << security.out;
  }
}

TEST_F(Install, ManPagesReadCleanlyAndListMorvekQuerysExitStatuses) {
  for (const char* page :
       {"man8/morvek.8", "man8/rekonf.8", "man1/morvek-query.1", "man1/morvek-exporter.1", "man1/morvek-top.1"}) {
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
