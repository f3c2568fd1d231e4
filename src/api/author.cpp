// The author label of a request's caller.
#include "api/author.h"

#include "api/guard_rules.h"
#include "api/principal.h"
#include "http/http.h"
#include "util/utf8.h"

namespace kr::api {

std::string cleanOnBehalf(std::string_view s) {
  std::string norm = normOnBehalf(s);
  size_t i = 0;
  // The index moves by whole code points, so the cut cannot split a UTF-8 sequence.
  for (int n = 0; i < norm.size() && n < kOnBehalfMax; ++n) NextCodePoint(norm, i);
  norm.resize(i);
  return norm;
}

std::string authorOf(const http::Request& r, std::string_view onBehalf) {
  const Principal* p = PrincipalIn(r.Ctx());
  if (p == nullptr) return "";
  // A session user's name is the whole label; onBehalf counts for tokens only.
  if (p->User) return p->User->Username;
  if (!p->Token) return "";
  std::string label = "Token \u201E" + p->Token->Name + "\u201C";
  // Only the header value is decoded first; both sources are cleaned, and a name cleaned to
  // nothing adds no suffix.
  std::string name = cleanOnBehalf(onBehalf.empty() ? onBehalfFromHeader(r.Header().Get("X-KR-On-Behalf-Of"))
                                                    : std::string(onBehalf));
  if (!name.empty()) label += " \u2013 im Auftrag von " + name;
  return label;
}

}  // namespace kr::api
