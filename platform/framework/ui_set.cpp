#include "platform/framework/ui_set.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/framework/errors.hpp"

namespace framework {

void UiSet::add_class(ClassEntry entry) {
  for (const auto& existing : classes_) {
    if (existing.name == entry.name) {
      std::fprintf(stderr, "fatal: class %s registered twice in set %s\n", entry.name.c_str(),
                   name_.c_str());
      std::abort();
    }
  }
  classes_.push_back(std::move(entry));
}

void UiSet::add_fake(std::string name, std::shared_ptr<FakeBackend> fake) {
  fakes_.push_back(FakeEntry{std::move(name), std::move(fake)});
}

UiSet base_widget_set() {
  return UiSet("framework");
}

base::Result<ClassRegistry> ClassRegistry::merge(std::vector<UiSet> sets) {
  std::set<std::string> classes;
  std::set<std::string> fakes;
  for (const auto& set : sets) {
    for (const auto& c : set.classes()) {
      if (!classes.insert(c.name).second) {
        return base::fail(errors::kDuplicateClass, c.name);
      }
    }
    for (const auto& f : set.fakes()) {
      if (!fakes.insert(f.name).second) {
        return base::fail(errors::kDuplicateFake, f.name);
      }
    }
  }
  ClassRegistry registry;
  registry.sets_ = std::move(sets);
  return registry;
}

const ClassEntry* ClassRegistry::find_class(std::string_view set, std::string_view name) const {
  for (const auto& s : sets_) {
    if (s.name() != set) {
      continue;
    }
    for (const auto& c : s.classes()) {
      if (c.name == name) {
        return &c;
      }
    }
  }
  return nullptr;
}

FakeBackend* ClassRegistry::find_fake(std::string_view name) const {
  for (const auto& s : sets_) {
    for (const auto& f : s.fakes()) {
      if (f.name == name) {
        return f.fake.get();
      }
    }
  }
  return nullptr;
}

}  // namespace framework
