// Shared helpers of the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string_view>

#include "workflows/engine.h"
#include "workflows/values.h"

namespace kr::workflows::test {

// Turns short JSON texts into values, messages and nodes, and compares validation answers with
// expected errors. Malformed text makes the parser throw, so a mistyped literal fails its test at
// once.
inline Value J(std::string_view text) { return boost::json::parse(text); }
inline Message M(std::string_view text) { return boost::json::parse(text).as_object(); }

// Validate and Outputs keep their defaults; tests set them before Register.
inline NodeType Type(std::string label, bool trigger = false) {
  NodeType t;
  t.Label = std::move(label);
  t.Trigger = trigger;
  return t;
}

inline Node NodeOf(std::string type, std::string name, std::string_view config) {
  Node n;
  n.Type = std::move(type);
  n.Name = std::move(name);
  n.Config = M(config);
  return n;
}

// A validation answer: success when `code` is empty, else that coded error.
inline void ExpectCheck(const Result<void>& r, const char* code, const char* msg, const Params& params) {
  if (!*code) {
    EXPECT_TRUE(r) << r.error().Message();
    return;
  }
  // Stops here on unexpected success, because error() below needs a failed result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), code);
  EXPECT_EQ(r.error().Message(), msg);
  EXPECT_EQ(r.error().ParamsMap(), params);
}

}  // namespace kr::workflows::test
