// The export families without the server: the static export and the page
// archive over the delivery and content families they crawl and fetch.
#pragma once

#include <gtest/gtest.h>

#include "delivery/delivery_family.h"
#include "exports/mhtml.h"
#include "exports/static_export.h"

namespace kr::exports {

using server::ServerTestAccess;
using test::Answer;

class ExportsFamilyTest : public delivery::DeliveryFamilyBase<ExportsFamilyTest> {
 protected:
  std::vector<api::FamilyEntry> families() override {
    std::vector<api::FamilyEntry> all = delivery::deliveryFamilies();
    all.push_back(api::Entry<StaticAPI>());
    all.push_back(api::Entry<MHTMLAPI>());
    return all;
  }
};

}  // namespace kr::exports
