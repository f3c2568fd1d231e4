// The import routes in the family fixture over the delivery and content
// families: the job manager made as the server makes it (a finished job
// empties the page cache and announces the import; a start sweeps what a
// stopped run left), and pages read back from the front door.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "delivery/delivery_family.h"
#include "importer/import_api.h"
#include "importer/importer.h"

namespace kr::server {

using test::Answer;

class ImportFamilyTest : public delivery::DeliveryFamilyBase<ImportFamilyTest> {
 protected:
  std::vector<api::FamilyEntry> families() override {
    std::vector<api::FamilyEntry> all = delivery::deliveryFamilies();
    all.push_back(api::Entry<importer::ImportAPI>());
    return all;
  }
  void provide(api::FamilyContext& c) override {
    DeliveryFamilyBase::provide(c);
    importer_.reset();
    importer_ = std::make_unique<importer::Manager>(importer::ManagerOptions(
        *store_, media_, opts_.DataDir, [this] { cache_->Purge(); },
        [this](const Context& ctx, std::vector<api::Change> changes) { bus_.notifyContent(ctx, std::move(changes)); }));
    importer_->SweepLeftovers();
    c.Objects.Provide<importer::Manager>(importer_.get());
  }
  void TearDown() override {
    importer_.reset();  // its jobs call back into the families
    DeliveryFamilyBase::TearDown();
  }

  importer::Manager& importer() { return *importer_; }

  std::unique_ptr<importer::Manager> importer_;
};

}  // namespace kr::server
