// The render bookkeeping a Request carries (internal/render.h). In a file
// of its own: its copy and destruction code in renderer.cpp changed how
// the compiler inlined the template values' moves there, which the whole
// render then used (+11K instructions per page render).
#include "render/internal/render.h"

namespace kr::render {

RequestStateBox::RequestStateBox() : p_(std::make_unique<RequestState>()) {}
RequestStateBox::~RequestStateBox() = default;
RequestStateBox::RequestStateBox(const RequestStateBox& o) : p_(std::make_unique<RequestState>(*o.p_)) {}
RequestStateBox& RequestStateBox::operator=(const RequestStateBox& o) {
  if (this == &o) return *this;
  if (p_)
    *p_ = *o.p_;
  else
    p_ = std::make_unique<RequestState>(*o.p_);
  return *this;
}
RequestStateBox::RequestStateBox(RequestStateBox&&) noexcept = default;
RequestStateBox& RequestStateBox::operator=(RequestStateBox&&) noexcept = default;

const std::vector<std::string>& Request::UsedSnippets() const { return (*p_).usedSnippets; }

const std::set<std::string, std::less<>>& Request::Reads() const { return (*p_).reads; }

void noteRead(Request& req, std::string_view tag) {
  auto& reads = RequestPrivate::of(req).reads;
  if (!reads.contains(tag)) reads.emplace(tag);
}
void noteRead(Request* req, std::string_view tag) {
  if (req != nullptr) noteRead(*req, tag);
}

}  // namespace kr::render
