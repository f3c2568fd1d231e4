// The workflow host family without the server, over what its flows reach
// in-process: the content, collection, mail, webhook and delivery families
// (in the order the server makes them), with the hooks of the renderer, the
// sitemap sources, the apply layer and the webhook manager made by the
// family as the server makes them. Workflows are stored straight in the
// store; in-process calls go to the routes through the family fixture's
// guard, which authenticates them as the workflow caller.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collections/collections_api.h"
#include "delivery/delivery_family.h"
#include "delivery/sitemap_sources.h"
#include "flowhost/workflows_api.h"
#include "mail/mail_api.h"
#include "support/flow_access.h"
#include "webhooks/webhooks.h"
#include "webhooks/webhooks_api.h"

namespace kr::flowhost {

using test::Answer;
using test::kMaster;

class FlowTest : public delivery::DeliveryFamilyBase<FlowTest> {
 protected:
  std::vector<api::FamilyEntry> families() override {
    std::vector<api::FamilyEntry> all = content::contentFamilies({api::Entry<mail::MailAPI>()});
    for (api::FamilyEntry e : {api::Entry<collections::CollectionsAPI>(), api::Entry<WorkflowsAPI>(),
                               api::Entry<webhooks::WebhooksAPI>()})
      all.push_back(e);
    const size_t content = content::contentFamilies().size();
    std::vector<api::FamilyEntry> delivery = delivery::deliveryFamilies();
    all.insert(all.end(), delivery.begin() + static_cast<std::ptrdiff_t>(content), delivery.end());
    return all;
  }
  WorkflowsAPI::Finder finder() {
    return [this] { return ctx_ ? ctx_->Objects.Find<WorkflowsAPI>() : nullptr; };
  }
  void renderOptions(render::Renderer::Options& ro) override {
    ro.Workflow = WorkflowsAPI::TemplateWorkflowHook(finder());
  }
  void applyHooks(api::Applier::Hooks& h) override {
    h.CollectionEvent = WorkflowsAPI::CollectionEventHook(finder());
  }
  // The sitemap loaders the families use.
  delivery::SitemapLoaders& sitemapLoaders() { return server::ServerTestAccess::opts(*sources_).Loaders; }
  // The sitemap sources with the workflow loader and the webhook manager
  // with the delivery note, as the server makes them (by default also to
  // loopback and private addresses).
  void provide(api::FamilyContext& c) override {
    DeliveryFamilyBase::provide(c);
    delivery::SitemapSources::Options so;
    so.Loaders.Workflow = WorkflowsAPI::SitemapWorkflowHook(finder());
    sources_ = std::make_unique<delivery::SitemapSources>(std::move(so));
    c.Objects.Provide<delivery::SitemapSources>(sources_.get());
    webhooks_.reset();
    webhooks::WebhookManager::Options wo = webhooks::ManagerOptions(keeper_, *store_, false);
    wo.NoteDelivery = WorkflowsAPI::NoteDeliveryHook(finder());
    webhooks_ = std::make_unique<webhooks::WebhookManager>(*store_, std::move(wo));
    c.Objects.Provide<webhooks::WebhookManager>(webhooks_.get());
  }

  WorkflowsAPI& flows() { return family<WorkflowsAPI>(); }
  int64_t addFlow(const std::string& name, const std::string& flow, bool enabled = true) {
    return storeFlow(*store_, name, flow, enabled);
  }
  std::vector<store::WorkflowRun> runs(int64_t id) { return flowRuns(*store_, id); }
  bool waitRuns(int64_t id, size_t n) { return waitFlowRuns(*store_, id, n); }

  std::unique_ptr<webhooks::WebhookManager> webhooks_;
};

}  // namespace kr::flowhost
