// The private state family tests reach. The families name this friend; a
// family test executable defines it over the family objects themselves, by
// the member a test sets (the server tests define their own in
// server_fixture.h, never beside this one).
#pragma once

namespace kr::server {

struct ServerTestAccess {
  template <class F>
  static auto& now(F& f) { return f.now_; }
  template <class F>
  static auto& opts(F& f) { return f.opts_; }
  template <class F>
  static auto& limits(F& f) { return f.limits_; }
  template <class F>
  static auto& remover(F& f) { return f.remove_; }
  template <class F>
  static auto& gate(F& f) { return f.gate_; }
  template <class F>
  static auto& deps(F& f) { return f.d_; }
};

}  // namespace kr::server
