// Shared helpers of the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string_view>

#include "workflows/engine.h"
#include "workflows/values.h"

namespace kr::workflows::test {

inline Value J(std::string_view text) { return boost::json::parse(text); }
inline Message M(std::string_view text) { return boost::json::parse(text).as_object(); }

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

}  // namespace kr::workflows::test
