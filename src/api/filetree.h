// FileTree: a read-only tree of named files, such as the admin app that the
// program carries inside itself.
//
// Thread-safety: a FileTree is immutable after construction; any thread may
// read it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr::api {

class FileTree {
 public:
  virtual ~FileTree() = default;
  // The bytes of the file at `name` ("index.html", "assets/app.js"), or
  // nothing when there is no such file.
  virtual std::optional<std::string_view> Read(std::string_view name) const = 0;
  // Every file name, in byte order.
  virtual std::vector<std::string> Names() const = 0;
};

// A FileTree over bytes held in memory: either bytes that live as long as the
// program (embedded files) or copies it owns.
class MemFileTree final : public FileTree {
 public:
  struct Entry {
    const char* name;
    const unsigned char* data;
    size_t size;
  };
  // Files whose bytes outlive the tree; no copy is made.
  static MemFileTree FromStatic(const Entry* entries, size_t count);

  MemFileTree() = default;
  // Views point into owned_, whose nodes survive a move but not a copy.
  MemFileTree(MemFileTree&&) = default;
  MemFileTree& operator=(MemFileTree&&) = default;
  MemFileTree(const MemFileTree&) = delete;
  MemFileTree& operator=(const MemFileTree&) = delete;
  // Adds (or replaces) a file with a copy of `data`.
  void Add(std::string name, std::string data);

  std::optional<std::string_view> Read(std::string_view name) const override;
  std::vector<std::string> Names() const override;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::map<std::string, std::string, std::less<>> owned_;
};

}  // namespace kr::api
