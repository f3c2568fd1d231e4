// The admin app's routes and the redirect to its clean path.
#include "delivery/admin_app.h"

#include "http/content.h"
#include "http/http.h"
#include "http/router.h"
#include "util/strings.h"

namespace kr::delivery {

std::unique_ptr<AdminApp> AdminApp::New(api::FamilyContext& c) {
  return std::make_unique<AdminApp>(Deps{c.AdminFS, c.Headless, c.BuildID, c.Options.Version});
}

std::span<const api::Route<AdminApp>> AdminApp::Routes() {
  using R = api::Route<AdminApp>;
  static constexpr R table[] = {
      R::open("GET", "/cms-admin/", "adminHandler", &AdminApp::adminHandler, "/cms-admin"),
      R::open("GET", "/cms-admin", "adminRedirect", &AdminApp::adminRedirect),
  };
  return table;
}

void AdminApp::adminRedirect(http::ResponseWriter& w, http::Request& r) { http::Redirect(w, r, "/cms-admin/", 301); }

void AdminApp::adminHandler(http::ResponseWriter& w, http::Request& r) {
  if (!d_.Files || (d_.Headless && d_.Headless())) return http::NotFound(w, r);
  std::string name = http::CleanPath(r.Path());
  if (name.starts_with('/')) name.erase(0, 1);
  // The bare "/cms-admin/" leaves an empty name, which stands for the start page.
  if (name.empty() || name == ".") name = "index.html";
  auto data = d_.Files->Read(name);
  if (!data) {
    // The name changes along with the data, so a client-side route such as "pages/12" gets the
    // start page's headers and meta tags below instead of those of a file.
    name = "index.html";
    data = d_.Files->Read(name);
  }
  http::Headers& h = w.Header();
  if (name == "index.html") {
    h.Set("Cache-Control", "no-cache");
    if (!data) return http::TextError(w, "the admin app has not been built", 503);
    std::string page(*data);
    std::string version;
    AppendHTMLEscaped(version, d_.Version.empty() ? "dev" : d_.Version);
    if (auto at = page.find("<head>"); at != std::string::npos) {
      // 6 is the length of the head tag, so the lines go right behind it; a page without that
      // exact tag is sent unchanged.
      page.insert(at + 6, "\n    <meta name=\"kr-build\" content=\"" + d_.Build + "\" />\n    <meta name=\"kr-version\" content=\"" +
                              version + "\" />");
    }
    h.Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    w.Write(page);
    return;
  }
  // Browsers keep these files for a year without asking again, so a changed file under assets/
  // needs a new name to be seen. The start page, sent with no-cache, is what leads them to it.
  if (name.starts_with("assets/")) h.Set("Cache-Control", "public, max-age=31536000, immutable");
  std::string_view bytes = *data;
  // Copies no more than is left: with 10 bytes, offset 8 and room for 4, k is 2. An offset at or
  // past the end gives 0.
  http::ServeContent(w, r, name, 0, static_cast<int64_t>(bytes.size()), [bytes](int64_t off, char* buf, size_t n) {
    const size_t at = static_cast<size_t>(off);
    if (at >= bytes.size()) return Result<size_t>(0);
    const size_t k = std::min(n, bytes.size() - at);
    std::copy_n(bytes.data() + at, k, buf);
    return Result<size_t>(k);
  });
}

}  // namespace kr::delivery
