// Collection data in templates: data() looks a name up as a collection slug,
// then as a remote data source slug, and gives the collection's entries
// (filtered, sorted and paged by key/value parameters, references resolved)
// or the source's data. Also the editor's template data of a page.
//
// Thread-safety: as the Renderer's; a Request belongs to one thread.
// Errors: "data source \"x\" not found" for an unknown name, whose cause is
// ErrDataNotFound (fetcher.h); store and fetch errors come back unchanged.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "render/renderer.h"
#include "store/records_library.h"
#include "tmpl/value.h"

namespace kr::render {

// Filters ("field", "field__ne|gt|lt|gte|lte") and the controls sort,
// offset and limit.
using DataParams = std::map<std::string, std::string>;

// data() without a render request: no cache hints, no preview entry, no
// block registration, a fresh reference cache.
Result<tmpl::Value> Data(const Renderer& r, const Context& ctx, std::string_view name, const DataParams& params,
                         bool publishedOnly);

// The JSON text of a data() value.
Result<std::string> ValueJSON(const tmpl::Value& v);

// The shape of one entry in templates: its data fields (numbers normalised)
// with id, _created and _updated added.
tmpl::Map ItemMap(const store::Item& it);

// The editor's template data of the request's page as JSON: {variables, nav,
// children, collections (20 entries each at most), sources}.
Result<std::string> TemplateData(const Renderer& r, Request& req);

}  // namespace kr::render
