// The process entry: hands the framework its two UI sets (the framework's base widget set,
// then the native set) and an empty component hook, then runs the application main, whose
// 8-bit result is the exit status.

#include "platform/framework/application.hpp"
#include "src/registry.hpp"

namespace {

void app_components(framework::ComponentRegistry&) {}

}  // namespace

int main(int argc, char** argv) {
  std::vector<framework::UiSet> sets;
  sets.push_back(framework::base_widget_set());
  sets.push_back(quillmere::native_module_entry());
  framework::set_ui_sets(std::move(sets));
  framework::set_components(app_components);
  return framework::application_main(argc, argv);
}
