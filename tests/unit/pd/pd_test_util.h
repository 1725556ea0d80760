// Helpers for the partition objects' tests: a private root with the files
// the objects read, stand-ins first on PATH for the commands they run, and
// the captured tool outputs of tests/fixtures.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/platform/run_buffer.h"
#include "agent/platform/shell_quote.h"
#include "tests/support/temp_root.h"
#include "tests/unit/hv/hv_test_util.h"

namespace ombrix::test {

inline std::string fixture(const std::string& name) { return readFile(std::string(OMBRIX_FIXTURE_DIR) + "/" + name); }

// The output of a command as the runner collects it, from a text.
class Output {
 public:
  explicit Output(const std::string& text) {
    const std::string path = std::filesystem::temp_directory_path() / ("ombrix-output-" + std::to_string(::getpid()));
    writeFile(path, text);
    runCmdToBuffer(("cat " + shellQuote(path)).c_str(), buffer_.get());
    std::filesystem::remove(path);
  }
  PD_RUN_BUFFER& get() { return *buffer_.get(); }

 private:
  ScopedRunBuffer buffer_;
};

class PdTest : public HvLogTest {
 protected:
  void SetUp() override {
    HvLogTest::SetUp();
    std::filesystem::create_directories(bin());
    path_ = std::make_unique<ScopedEnv>("PATH", bin() + ":" + std::getenv("PATH"));
  }
  void TearDown() override {
    path_.reset();
    HvLogTest::TearDown();
  }

  std::string bin() const { return dir() + "/bin"; }

  // From now on the command `name` is a shell script of this body.
  void script(const std::string& name, const std::string& body) const {
    const std::string path = bin() + "/" + name;
    writeFile(path + ".new", "#!/bin/sh\n" + body);
    ::chmod((path + ".new").c_str(), 0755);
    std::filesystem::rename(path + ".new", path);
  }

  // From now on the command `name` prints text and ends with status.
  void command(const std::string& name, const std::string& text, int status = 0) const {
    const std::string output = dir() + "/" + name + ".out";
    writeFile(output, text);
    script(name, "cat " + shellQuote(output) + "\nexit " + std::to_string(status) + "\n");
  }

  // A file of the root, given by the absolute path it stands for.
  void file(std::string_view fixedPath, const std::string& text) const {
    writeFile(std::filesystem::path(dir()) / std::filesystem::path(fixedPath).relative_path(), text);
  }

 private:
  std::unique_ptr<ScopedEnv> path_;
};

}  // namespace ombrix::test
