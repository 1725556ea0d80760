#include "editor/rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/file_ptr.h"

namespace ombrix {

namespace {

// The temporary file: removed again unless it was put in place.
class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (stream_ != nullptr) {
      std::fclose(stream_);
    } else if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!kept_) ::unlink(path_.c_str());
  }

  bool openStream() {
    stream_ = ::fdopen(fd_, "w");
    return stream_ != nullptr;
  }

  // Writes out the buffered text and commits it to the disk, so that a crash
  // after the rename cannot leave an empty or partial configuration.
  bool finish() {
    if (std::fflush(stream_) != 0 || ::fsync(fd_) != 0) return false;
    FILE* stream = stream_;
    stream_ = nullptr;
    fd_ = -1;
    return std::fclose(stream) == 0;
  }

  void keep() { kept_ = true; }
  FILE* stream() const { return stream_; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
  FILE* stream_ = nullptr;
  bool kept_ = false;
};

// Opens the configuration file for reading. Only a regular file is edited:
// a directory, device or FIFO cannot be replaced by a copy (and O_NONBLOCK
// keeps the open of a FIFO from waiting for a writer).
EditResult openConfig(const std::string& path, FilePtr& in, struct stat& attributes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return editFailure(msg::kEdConfigUnreadable, path, errno);
  int error = 0;
  if (::fstat(fd, &attributes) != 0) {
    error = errno;
  } else if (!S_ISREG(attributes.st_mode)) {
    error = S_ISDIR(attributes.st_mode) ? EISDIR : EINVAL;
  } else {
    in.reset(::fdopen(fd, "r"));
    if (!in) error = errno;
  }
  if (error != 0) {
    ::close(fd);
    return editFailure(msg::kEdConfigUnreadable, path, error);
  }
  return {};
}

}  // namespace

EditResult rekonfEditFile(const std::string& path, StatementCollection& statements) {
  FilePtr in;
  struct stat attributes {};
  if (EditResult opened = openConfig(path, in, attributes); opened.failed()) return opened;

  std::string tempPath = path + "XXXXXX";
  const int fd = ::mkstemp(tempPath.data());
  if (fd < 0) return editFailure(msg::kEdTempCreateFailed, std::nullopt, errno);
  TempFile temp(std::move(tempPath), fd);
  if (!temp.openStream()) return editFailure(msg::kEdTempCreateFailed, std::nullopt, errno);

  if (EditResult copied = rekonfCopyAndEdit(in.get(), temp.stream(), statements, path, temp.path());
      copied.failed()) {
    return copied;
  }
  in.reset();

  // mkstemp made the file private to its creator; it takes over the old
  // file's permission bits, owner and group. An ordinary user cannot give a
  // file away (EPERM): the copy then stays the user's own.
  if (::fchown(temp.fd(), attributes.st_uid, attributes.st_gid) != 0 && errno != EPERM) {
    return editFailure(msg::kEdWriteFailed, temp.path(), errno);
  }
  if (::fchmod(temp.fd(), attributes.st_mode & 0777) != 0) {
    return editFailure(msg::kEdWriteFailed, temp.path(), errno);
  }
  if (!temp.finish()) return editFailure(msg::kEdWriteFailed, temp.path(), errno);

  // One rename replaces the file atomically: at every moment the path holds
  // either the old or the new configuration.
  if (std::rename(temp.path().c_str(), path.c_str()) != 0) {
    return editFailure(msg::kEdRenameFailed, temp.path(), errno);
  }
  temp.keep();
  return {};
}

void rekonfReportFailure(const EditResult& result) {
  Where at{"rekonf"};
  at.line = result.line;
  const char* reason = result.reason ? result.reason->c_str() : std::strerror(result.error);
  if (result.subject) reportFatal(at, *result.message, result.subject->c_str(), reason);
  reportFatal(at, *result.message, reason);
}

}  // namespace ombrix
