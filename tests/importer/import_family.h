// The import routes in the family fixture over the delivery and content
// families: the job manager made as the server makes it (a finished job
// empties the page cache and announces the import; a start sweeps what a
// stopped run left), the maker of the variants imports leave for later, and
// pages read back from the front door.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "delivery/delivery_family.h"
#include "importer/import_api.h"
#include "importer/importer.h"
#include "media/image.h"
#include "store/files.h"

namespace kr::server {

using test::Answer;

// A w x h PNG of one shade of red: other shades, other bytes.
inline std::string shadedPNG(int w, int h, uint8_t shade) {
  media::Image img;
  img.Width = w;
  img.Height = h;
  img.Pix.assign(size_t(w) * h * 4, 255);
  for (size_t i = 0; i < img.Pix.size(); i += 4) img.Pix[i] = shade;
  return *media::EncodePNG(img);
}

// The file's row once the variants made after its run are in it (or as it
// is after a generous deadline).
inline store::File withVariants(store::Store& st, int64_t id) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto f = store::GetFile(st, id);
    if (!f || !f->Variants.empty() || std::chrono::steady_clock::now() > until) return f ? *f : store::File{};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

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
    // As the server starts it once the storage is active.
    media_->StartLaterVariants(*store_);
  }
  void TearDown() override {
    importer_.reset();  // its jobs call back into the families
    media_->StopLaterVariants();
    DeliveryFamilyBase::TearDown();
  }

  importer::Manager& importer() { return *importer_; }

  std::unique_ptr<importer::Manager> importer_;
};

}  // namespace kr::server
