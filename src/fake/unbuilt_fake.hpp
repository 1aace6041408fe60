#pragma once
// A fake whose class is not built yet: install behaves as its class's fake will (it sets the
// switch where that fake does), and every action answers the fake's unknown-action error.

#include <string>

#include "platform/framework/ui_set.hpp"

namespace quillmere::fake {

class UnbuiltFake final : public framework::FakeBackend {
 public:
  UnbuiltFake(bool sets_switch, std::string unknown_action_error)
      : sets_switch_(sets_switch), unknown_action_error_(std::move(unknown_action_error)) {}

  void install() override;
  base::Result<base::Json> call(std::string_view method,
                                const std::vector<base::Json>& args) override;

 private:
  bool sets_switch_;
  std::string unknown_action_error_;
};

}  // namespace quillmere::fake
