#pragma once
// A test fixture that calls PrivateLinkNative through the framework harness as JavaScript would.

#include <gtest/gtest.h>

#include "platform/framework/testing/harness.hpp"
#include "src/registry.hpp"

namespace quillmere::private_link::testing {

struct ClassCalls : ::testing::Test {
  ClassCalls() : h({native_module_entry()}) {}

  framework::Settled call(const char* fn, std::vector<framework::Value> args) {
    return h.call("PrivateLinkNative", fn, std::move(args));
  }
  // The call's result as JSON; a failure fails the test.
  base::Json ok(const char* fn, std::vector<framework::Value> args) {
    auto r = call(fn, std::move(args));
    EXPECT_TRUE(r) << fn << ": " << (r ? "" : r.error().message);
    return r ? r->to_json() : base::Json();
  }
  // The call's error message; a success fails the test.
  std::string code(const char* fn, std::vector<framework::Value> args) {
    auto r = call(fn, std::move(args));
    EXPECT_FALSE(r) << fn << " succeeded with " << (r ? r->to_json().dump() : "");
    return r ? "" : r.error().message;
  }
  static framework::Value v(const base::Json& j) { return framework::Value::from_json(j); }

  framework::testing::Harness h;
};

}  // namespace quillmere::private_link::testing
