// Collections made in the store, and an apply layer over the family test's
// store that keeps what its transactions announced: entry events and
// content changes, each as "slug event #id" / "kind action collection #id".
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/apply.h"
#include "content/content_family.h"
#include "collections/items_apply.h"
#include "store/collections.h"

namespace kr::content {

class ItemsTest : public ContentFamilyTest {
 protected:
  void SetUp() override {
    ContentFamilyTest::SetUp();
    api::Applier::Hooks hooks;
    hooks.CollectionEvent = [this](const Context&, const api::ItemEvent& e) {
      std::lock_guard lock(fxMu_);
      itemEvents_.push_back(e.Slug + " " + e.Event + " #" + std::to_string(e.Item.ID));
    };
    hooks.NotifyContent = [this](const Context&, std::vector<api::Change> cs) {
      std::lock_guard lock(fxMu_);
      for (const api::Change& c : cs)
        changes_.push_back(c.Kind + " " + c.Action + " " + c.Collection + " #" + std::to_string(c.ID));
    };
    hooked_ = std::make_unique<api::Applier>(*store_, std::move(hooks));
  }

  // A collection whose fields are given as "name:type" ("name:type!" for a
  // required one).
  store::Collection collection(const std::string& slug, std::vector<std::string> fields, bool singleton = false) {
    store::Collection c;
    c.Slug = c.Name = slug;
    c.Singleton = singleton;
    for (const std::string& spec : fields) {
      store::Field f;
      auto colon = spec.find(':');
      f.Name = f.Label = spec.substr(0, colon);
      f.Type = spec.substr(colon + 1);
      if (f.Type.ends_with('!')) {
        f.Type.pop_back();
        f.Required = true;
      }
      c.Fields.push_back(f);
    }
    EXPECT_TRUE(store::CreateCollection(*store_, c));
    return c;
  }

  // Runs `op` in one apply transaction under the author "Tester".
  Result<void> tx(const api::Applier::Op& op) { return hooked_->runTx(Context::Background(), "Tester", op); }

  // The entry input of a request body `text`, as the entry routes read it.
  static Result<collections::ItemInput> input(std::string_view text) {
    auto body = api::Body::Parse(std::string(text));
    if (!body) return Fail(api::invalidJSON(body.error()));
    return collections::ItemInput::From(*body);
  }

  // A new entry of `c` from an entry body, through applyCreateItem.
  Result<store::Item> create(const store::Collection& c, std::string_view body) {
    auto in = input(body);
    if (!in) return Fail(in.error());
    store::Item out;
    auto r = tx([&](api::ApplyCtx& a) -> Result<void> {
      auto it = collections::applyCreateItem(a, c, *in);
      if (!it) return Fail(it.error());
      out = *it;
      return Ok();
    });
    if (!r) return Fail(r.error());
    return out;
  }

  std::vector<std::string> itemEvents() {
    std::lock_guard lock(fxMu_);
    return itemEvents_;
  }
  std::vector<std::string> changes() {
    std::lock_guard lock(fxMu_);
    return changes_;
  }
  void clearFx() {
    std::lock_guard lock(fxMu_);
    itemEvents_.clear();
    changes_.clear();
  }

  // Beside the families' own apply layer: only tx() writes through it.
  std::unique_ptr<api::Applier> hooked_;
  std::mutex fxMu_;
  std::vector<std::string> itemEvents_;
  std::vector<std::string> changes_;
};

}  // namespace kr::content
