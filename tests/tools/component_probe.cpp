// Built as "local-privacy": runs the component caller check and prints the component root.
#include <cstdio>
#include <string>

#include "tools/common/caller_check.hpp"

int main() {
  std::string root;
  if (!quillmere::tools::check_component_parent(root)) {
    return 1;
  }
  std::printf("%s\n", root.c_str());
  return 0;
}
