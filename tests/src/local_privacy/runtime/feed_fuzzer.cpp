// The feed rules and the signature check over arbitrary feed bytes.
#include <cstdint>
#include <cstdlib>

#include "src/local_privacy/runtime/config.hpp"
#include "src/local_privacy/runtime/feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::local_privacy::runtime;
  static const bool settings = [] {
    ::setenv(kFeedKeyVariable, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", 1);
    return true;
  }();
  (void)settings;
  base::ByteView bytes(data, size);
  (void)check_feed(bytes, " sig\n", "TESTTEAM01");
  (void)parse(bytes, "AAAA", "TESTTEAM01");
  return 0;
}
