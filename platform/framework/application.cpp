#include "platform/framework/application.hpp"

#include <langinfo.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/base/exit_drain.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/framework/engine.hpp"
#include "platform/framework/errors.hpp"
#include "platform/framework/manifest.hpp"
#include "platform/framework/services.hpp"

namespace framework {
namespace {

struct AppState {
  std::vector<UiSet> sets;
  std::function<void(ComponentRegistry&)> components;
  std::unique_ptr<ScriptHost> host;
  std::unique_ptr<ClassRegistry> registry;
  std::mutex exit_mutex;
  int exit_code = 0;  // guarded by exit_mutex
};

AppState& app() {
  static auto* state = new AppState();
  return *state;
}

class ListingHost final : public ScriptHost {
 public:
  void start(const ClassRegistry& registry, std::vector<std::string>,
             std::function<void(int)> exit) override {
    for (const auto& set : registry.sets()) {
      for (const auto& c : set.classes()) {
        std::printf("%s/%s:", set.name().c_str(), c.name.c_str());
        for (const auto& f : c.functions) {
          std::printf(" %s%s", f.name.c_str(), f.kind == CallKind::sync ? "" : "*");
        }
        std::printf("\n");
      }
    }
    std::fflush(stdout);
    exit(0);
  }
};

}  // namespace

const char* const kUsage = "usage: quillmere [--headless] [BUNDLE.js] [ARGS...]\n";

__attribute__((weak)) std::unique_ptr<ScriptHost> make_default_script_host() {
  return std::make_unique<ListingHost>();
}

base::Result<LaunchOptions> parse_launch_options(const std::vector<std::string>& args) {
  LaunchOptions options;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--headless") {
      options.headless = true;
    } else if (a == "--help" || a == "-h") {
      options.help = true;
    } else if (a == "--") {
      ++i;
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      return base::fail(errors::kUsage, "unknown option " + a);
    } else {
      break;
    }
  }
  if (i < args.size()) {
    options.bundle = args[i];
    options.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  }
  return options;
}

void set_ui_sets(std::vector<UiSet> sets) {
  app().sets = std::move(sets);
}

void set_components(std::function<void(ComponentRegistry&)> hook) {
  app().components = std::move(hook);
}

void set_script_host(std::unique_ptr<ScriptHost> host) {
  app().host = std::move(host);
}

const ClassRegistry* running_registry() {
  return app().registry.get();
}

namespace {

// Character handling from the user's environment, as desktop programs take it: the X input
// method needs it to compose text. Only the character type changes, before any thread starts;
// a locale that is not UTF-8 gives way to C.UTF-8, since every text here is UTF-8.
void set_character_locale() {
  if (std::setlocale(LC_CTYPE, "") == nullptr || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
}

}  // namespace

int application_main(int argc, char** argv) {
  set_character_locale();
  dispatch::bind_main_thread();
  // Writes to closed sockets and pipes report EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  AppState& state = app();
  auto merged = ClassRegistry::merge(std::move(state.sets));
  if (!merged) {
    std::fprintf(stderr, "cannot start: %s %s\n", merged.error().code.c_str(),
                 merged.error().detail.c_str());
    return 1;
  }
  state.registry = std::make_unique<ClassRegistry>(std::move(*merged));
  if (state.components) {
    ComponentRegistry components;
    state.components(components);
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = parse_launch_options(args);
  if (!options) {
    std::fprintf(stderr, "quillmere: %s\n%s", options.error().detail.c_str(), kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options->headless) {
    // A headless run answers every class from its fake, as the client's headless runs do.
    for (const auto& set : state.registry->sets()) {
      for (const auto& fake : set.fakes()) {
        fake.fake->install();
      }
    }
  }
  if (!system_services().data_dir) {
    const base::Json& id = manifest().value("id", base::Json());
    set_data_dir(default_data_dir(id.is_string() ? id.get<std::string>() : std::string()));
  }
  if (!state.host) {
    state.host = make_default_script_host();
  }
  auto exit = [](int code) {
    {
      std::lock_guard lock(app().exit_mutex);
      app().exit_code = code;
    }
    dispatch::stop_main_queue();
  };
  post_to_engine([&state, args = std::move(args), exit]() mutable {
    state.host->start(*state.registry, std::move(args), exit);
  });
  dispatch::run_main_queue();
  // Sessions and capture threads end before main returns and statics go.
  base::drain_before_exit(base::kExitDrainBudget);
  std::lock_guard lock(state.exit_mutex);
  return state.exit_code & 0xFF;
}

}  // namespace framework
