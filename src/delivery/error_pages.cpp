// The built-in error answers of the public site.
#include "delivery/error_pages.h"

#include "http/http.h"
#include "render/renderer.h"

namespace kr::delivery {

std::string errorPage(std::string_view title, std::string_view message) { return render::ErrorPage(title, message); }

void writeHTML(http::ResponseWriter& w, int status, std::string_view html) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(html);
}

}  // namespace kr::delivery
