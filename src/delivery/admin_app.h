// AdminApp: the routes of the embedded admin app, which pass no guard (the
// app signs in through the API). Every path the app does not hold answers its
// start page, so client-side routes load; the start page carries the build
// id and the version.
//
// Immutable after construction; any request thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/filetree.h"
#include "api/family.h"

namespace kr::delivery {

class AdminApp : public api::Family {
 public:
  struct Deps {
    std::shared_ptr<const api::FileTree> Files;  // may be null: not built
    std::function<bool()> Headless;         // also true while the app is switched off
    std::string Build;
    std::string Version;
  };
  AdminApp() = default;
  explicit AdminApp(Deps d) : d_(std::move(d)) {}

  // Built from what every family may use.
  static std::unique_ptr<AdminApp> New(api::FamilyContext& c);
  static std::span<const api::Route<AdminApp>> Routes();
  // Serves the app's files; the path is the one below "/cms-admin".
  void adminHandler(http::ResponseWriter& w, http::Request& r);

 private:
  void adminRedirect(http::ResponseWriter& w, http::Request& r);

  Deps d_;
};

}  // namespace kr::delivery
