// A stdio stream closed when its owner goes out of scope.
#pragma once

#include <cstdio>
#include <memory>

namespace ombrix {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace ombrix
