// A stdio stream, or a directory stream, closed when its owner goes out of
// scope.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>

namespace ombrix {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

}  // namespace ombrix
