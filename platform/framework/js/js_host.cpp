#include "platform/framework/js/js_host.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/framework/js/errors.hpp"
#include "platform/framework/js/runtime.hpp"

namespace framework::js {

__attribute__((weak)) std::string_view embedded_default_bundle() {
  return {};
}

namespace {

base::Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::fail(errors::kUnreadable, std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return base::fail(errors::kUnreadable, "read error");
  }
  return text.str();
}

}  // namespace

void JsHost::start(const ClassRegistry& registry, std::vector<std::string> args,
                   std::function<void(int)> exit) {
  auto options = parse_launch_options(args);
  if (!options) {
    std::fprintf(stderr, "quillmere: %s\n%s", options.error().detail.c_str(), kUsage);
    exit(2);
    return;
  }
  std::string source;
  std::string url;
  if (options->bundle) {
    auto text = read_file(*options->bundle);
    if (!text) {
      std::fprintf(stderr, "quillmere: cannot read %s: %s\n", options->bundle->c_str(),
                   text.error().detail.c_str());
      exit(1);
      return;
    }
    source = std::move(*text);
    url = *options->bundle;
  } else {
    source = std::string(embedded_default_bundle());
    url = "default_bundle.js";
    if (source.empty()) {
      std::fprintf(stderr, "quillmere: no bundle given and none is built in\n%s", kUsage);
      exit(2);
      return;
    }
  }
  auto runtime =
      Runtime::create(registry, {options->headless, std::move(options->args)}, std::move(exit));
  runtime->run_bundle(source, url);
}

}  // namespace framework::js
