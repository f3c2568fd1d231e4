// The delivery families without the server: the front door with its page
// cache and site hosts, assets and media, sitemaps, preview links, pens and
// the admin app, over the content families; the page-cache purge after a
// content write as the server does it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "content/content_family.h"
#include "delivery/admin_app.h"
#include "delivery/asset_delivery.h"
#include "delivery/cache_api.h"
#include "delivery/catchall_api.h"
#include "delivery/front_door.h"
#include "delivery/page_cache.h"
#include "delivery/pens_api.h"
#include "delivery/preview_links.h"
#include "delivery/site_hosts.h"
#include "delivery/sitemap_sources.h"
#include "delivery/sitemaps.h"
#include "store/collections.h"

namespace kr::delivery {

// A collection "posts" whose entries are shown below `detail`, with an
// enabled feed titled by its "title" field and one published entry "hello".
inline void postsWithFeed(store::Store& st, int64_t detail) {
  store::Collection c;
  c.Slug = "posts";
  c.Name = "Posts";
  c.DetailPageID = detail;
  c.DetailField = "slug";
  for (const char* name : {"title", "slug"}) {
    store::Field f;
    f.Name = name;
    f.Type = "text";
    c.Fields.push_back(f);
  }
  c.Feed.emplace();
  c.Feed->Enabled = true;
  c.Feed->TitleField = "title";
  ASSERT_TRUE(store::CreateCollection(st, c));
  store::Item it;
  it.CollectionID = c.ID;
  it.Data = R"({"title":"Hello","slug":"hello"})";
  it.Published = true;
  ASSERT_TRUE(store::CreateItem(st, it));
}

using test::Answer;
using server::ServerTestAccess;

// The delivery families after the content ones, in the order the server
// makes them.
inline std::vector<api::FamilyEntry> deliveryFamilies() {
  std::vector<api::FamilyEntry> all = content::contentFamilies();
  for (api::FamilyEntry e : {api::Entry<PreviewLinksAPI>(), api::Entry<AdminApp>(), api::Entry<PensAPI>(),
                             api::Entry<CacheAPI>(), api::Entry<CatchAllAPI>(), api::Entry<FrontDoor>(),
                             api::Entry<AssetDelivery>(), api::Entry<SitemapsAPI>()})
    all.push_back(e);
  return all;
}

template <class Derived>
class DeliveryFamilyBase : public content::ContentFamilyBase<Derived> {
 protected:
  void SetUp() override {
    this->opts_.PageCacheBytes = 1 << 20;
    content::ContentFamilyBase<Derived>::SetUp();
  }
  std::vector<api::FamilyEntry> families() override { return deliveryFamilies(); }
  // What the server provides the families: its site hosts, sitemap sources
  // and page cache.
  void provide(api::FamilyContext& c) override {
    hosts_ = std::make_unique<SiteHosts>(*this->store_);
    sources_ = std::make_unique<SitemapSources>(SitemapSources::Options{});
    cache_ = this->opts_.PageCacheBytes > 0 ? std::make_unique<PageCache>(this->opts_.PageCacheBytes) : nullptr;
    c.Objects.Provide<SiteHosts>(hosts_.get());
    c.Objects.Provide<SitemapSources>(sources_.get());
    if (cache_) c.Objects.Provide<PageCache>(cache_.get());
  }
  void purgePages() override {
    ++this->purges_;
    if (cache_) cache_->Purge();
    hosts_->Drop();
  }

  std::unique_ptr<SiteHosts> hosts_;
  std::unique_ptr<SitemapSources> sources_;
  std::unique_ptr<PageCache> cache_;
};

class DeliveryFamilyTest : public DeliveryFamilyBase<DeliveryFamilyTest> {};

}  // namespace kr::delivery
