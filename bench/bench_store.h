// A freshly migrated store in a temporary directory, removed afterwards;
// the common ground of the store benchmarks.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

#include "store/store.h"

// The value of a setup step; a failure ends the benchmark program.
template <class T>
T must(kr::Result<T> r) {
  if (!r) {
    fprintf(stderr, "bench setup: %s\n", r.error().Message().c_str());
    exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct BenchStore {
  BenchStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kr-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    store = std::move(*kr::store::Store::Open((dir / "korvane.db").string()));
  }
  ~BenchStore() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<kr::store::Store> store;
};
