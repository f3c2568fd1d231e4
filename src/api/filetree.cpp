// The in-memory file tree of the embedded admin app.
#include "api/filetree.h"

namespace kr::api {

MemFileTree MemFileTree::FromStatic(const Entry* entries, size_t count) {
  MemFileTree t;
  for (size_t i = 0; i < count; ++i) {
    // The view takes its length from the entry, so zero bytes inside a file are kept. When a name
    // repeats, the later entry wins.
    t.files_[entries[i].name] =
        std::string_view(reinterpret_cast<const char*>(entries[i].data), entries[i].size);
  }
  return t;
}

void MemFileTree::Add(std::string name, std::string data) {
  // The copy must be in its map node before the view is taken. Replacing a file can invalidate
  // views that Read gave out earlier for that name.
  auto& stored = owned_[name];
  stored = std::move(data);
  files_[std::move(name)] = stored;
}

std::optional<std::string_view> MemFileTree::Read(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MemFileTree::Names() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const auto& [name, _] : files_) out.push_back(name);
  return out;
}

}  // namespace kr::api
