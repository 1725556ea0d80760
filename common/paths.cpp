/*
 * Prepends the environment's root, read anew on each call, by plain concatenation.
 */
#include "common/paths.h"

#include <cstdlib>

namespace ombrix {

std::string resolvePath(std::string_view fixedPath) {
  const char* root = std::getenv("OMBRIX_ROOT");
  std::string path;
  if (root != nullptr && root[0] != '\0') {
    path = root;
    while (!path.empty() && path.back() == '/') path.pop_back();
  }
  // fixedPath brings the joining slash; a root of "/" is empty by now.
  path += fixedPath;
  return path;
}

}  // namespace ombrix
