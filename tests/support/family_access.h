// The private state family tests reach. The families name this friend; a
// family test executable defines it over the family objects themselves, by
// the member a test sets (the server tests define their own in
// server_fixture.h, never beside this one).
#pragma once

#include <mutex>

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
  template <class F>
  static auto& uploadBodyMax(F& f) { return f.uploadBodyMax_; }
  template <class F>
  static auto& uploadPartMax(F& f) { return f.uploadPartMax_; }
  template <class F>
  static auto& o(F& f) { return f.o_; }
  template <class F>
  static auto& rebuilds(F& f) { return f.rebuilds_; }
  template <class F>
  static bool takeDirty(F& f) { return f.takeDirty(); }
  // running_ under the family's mu_.
  template <class F>
  static void setRunning(F& f, bool on) {
    std::lock_guard lock(f.mu_);
    f.running_ = on;
  }
};

}  // namespace kr::server
