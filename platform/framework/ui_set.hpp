#pragma once
// UI sets: named collections of native classes and test fakes that the framework merges into
// one registry when its engine starts.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/framework/function_table.hpp"

namespace framework {

// The framework's fake interface. `install` puts the fake in force for a headless run; `call`
// lets a test harness script or inspect it with positional JSON arguments. Any thread.
class FakeBackend {
 public:
  virtual ~FakeBackend() = default;
  virtual void install() = 0;
  [[nodiscard]] virtual base::Result<base::Json> call(std::string_view method,
                                                      const std::vector<base::Json>& args) = 0;
};

struct FakeEntry {
  std::string name;
  std::shared_ptr<FakeBackend> fake;
};

class UiSet {
 public:
  explicit UiSet(std::string name) : name_(std::move(name)) {}

  // A second class of the same name within the set is a fatal registration error.
  void add_class(ClassEntry entry);
  void add_fake(std::string name, std::shared_ptr<FakeBackend> fake);

  const std::string& name() const { return name_; }
  const std::vector<ClassEntry>& classes() const { return classes_; }
  const std::vector<FakeEntry>& fakes() const { return fakes_; }

 private:
  std::string name_;
  std::vector<ClassEntry> classes_;
  std::vector<FakeEntry> fakes_;
};

// The framework's own base widget set; the stand-in registers no classes in it.
UiSet base_widget_set();

// The merged view of all sets. Class and fake names must be unique across the sets.
class ClassRegistry {
 public:
  // Fails with "duplicate_class" or "duplicate_fake" (the name in the detail).
  [[nodiscard]] static base::Result<ClassRegistry> merge(std::vector<UiSet> sets);

  // A class imported from the named set, or null.
  const ClassEntry* find_class(std::string_view set, std::string_view name) const;
  FakeBackend* find_fake(std::string_view name) const;
  const std::vector<UiSet>& sets() const { return sets_; }

 private:
  std::vector<UiSet> sets_;
};

}  // namespace framework
