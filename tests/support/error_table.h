// The table of every error code the program declares (its catalogue rows),
// and the check that an error answer a test sees agrees with it: a code that
// has a row is answered with its row's status, or with one its route gives.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "apierr/error.h"

namespace kr::test {

// The codes a route answers with another status than their row's, as that
// route's documents give it (the site says so with Error::Kinded): these
// and no others.
struct RouteStatus {
  std::string_view Code;
  int Status;
  std::string_view Where;
};
inline const RouteStatus kRouteStatuses[] = {
    {"common.notFound", 400, "the target page of an import (every refusal of an import's start is 400)"},
    {"csv.errors", 422, "a refused redirect or 404-log import (an entry import's is 400)"},
    {"korvanedb.connectionUnknown", 502, "a data source's load (a sitemap's, a REST source's): every failure is the service's"},
    {"korvanedb.noConnection", 502, "a data source's load (a sitemap's, a REST source's): every failure is the service's"},
    {"storage.s3ConfigInvalid", 502, "the live test of a saved configuration (every failure there is the backend's)"},
    {"storage.secretUndecryptable", 409, "a storage migration or switch that cannot open the stored secret"},
    {"sync.remoteOutdated", 405, "a peer's route that exists for other methods (the peer's 405 passed on)"},
    {"upload.failed", 500, "a storage failure while a file is stored (a broken upload is 400)"},
};

// One line per distinct (code, kind, status, module), sorted, as the
// checked-in table holds them, then the codes their routes answer otherwise.
inline std::string ErrorTable() {
  std::set<std::tuple<std::string_view, std::string_view, int, std::string_view>> rows;
  for (const ErrorCode* c : Catalogue()) rows.insert({c->Code, KindName(c->K), c->HTTPStatus(), c->Module});
  std::string out = "| code | kind | status | module |\n|---|---|---|---|\n";
  for (const auto& [code, kind, status, module] : rows) {
    out += "| " + std::string(code) + " | " + std::string(kind) + " | " + std::to_string(status) + " | " +
           std::string(module) + " |\n";
  }
  out += "\n## Answered with another status by their route\n\n| code | status | where |\n|---|---|---|\n";
  for (const RouteStatus& r : kRouteStatuses)
    out += "| " + std::string(r.Code) + " | " + std::to_string(r.Status) + " | " + std::string(r.Where) + " |\n";
  return out;
}

inline void ExpectCataloguedAnswer(int status, std::string_view code) {
  if (code.empty() || status < 400) return;
  bool declared = false;
  for (const ErrorCode* c : Catalogue()) {
    if (c->Code != code) continue;
    declared = true;
    if (c->HTTPStatus() == status) return;
  }
  for (const RouteStatus& r : kRouteStatuses)
    if (declared && r.Code == code && r.Status == status) return;
  EXPECT_FALSE(declared) << "answered " << status << " with " << code << ", which the error table gives another status";
}

}  // namespace kr::test
