// A freshly migrated store in a temporary directory, removed afterwards;
// the common ground of the store benchmarks.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/store.h"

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
