// The host analysis of a scan: file references of sample pages and their
// stylesheets counted by host and kind, each host categorised and suggested
// for download or not.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "importer/internal/dom.h"
#include "importer/internal/site.h"
#include "util/context.h"
#include "util/fields_fwd.h"

namespace kr::importer {

class Manager;

struct HostInfo {
  std::string Host;
  std::string Category;  // "site", "builder", "fonts", "cdn", "other", "service"
  std::string Label;
  int64_t Count = 0;
  std::map<std::string, int64_t> Kinds;
  bool Suggested = false;
  static const FieldTable<HostInfo>& Fields();
};

// The category and label of a host on the lists ("other" when on none).
std::pair<std::string, std::string> hostCategory(std::string_view host);
// The list sizes, in the order service, fonts, builder, cdn.
std::vector<size_t> hostListSizes();

std::string kindByExt(std::string_view path);

// url() references and @import references of a stylesheet, escapes undone,
// neither trimmed nor made unique.
std::pair<std::vector<std::string>, std::vector<std::string>> cssRefs(std::string_view css);

// Never fails; sorted by category rank, then count, then host name. Each
// document comes with its page key or its address.
std::vector<HostInfo> analyzeHosts(const Manager& m, const Context& ctx, const Site& site,
                                   const std::vector<std::pair<std::string, std::shared_ptr<Doc>>>& docs);

}  // namespace kr::importer
