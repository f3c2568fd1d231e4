// The site-import manager: background jobs that bring existing websites in
// as pages, files and assets. Not built yet: starting a job answers a
// "not built" error.
//
// Thread-safety: every member may be called from any thread; the OnChange
// hook is called from the job's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "apierr/error.h"
#include "util/context.h"

namespace kr::importer {

class Manager {
 public:
  struct Options {
    // Called after an import has changed content (purge caches, announce).
    std::function<void()> OnChange;
  };
  explicit Manager(Options opts) : opts_(std::move(opts)) {}

  const Options& Config() const { return opts_; }

  // Starts importing the site at `url`; gives the job's id. Fails with
  // NotBuilt.
  Result<int64_t> Start(const Context& ctx, std::string_view url);

 private:
  const Options opts_;
};

}  // namespace kr::importer
