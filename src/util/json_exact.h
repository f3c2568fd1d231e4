// Parsing JSON text into a Boost.JSON value as json::parse does, but with
// each decimal read as its nearest double: Boost.JSON 1.81 converts them
// with a fast method that can miss by one unit, and our writer's shortest
// form assumes an exact reader, so a number read and written again would
// change. Readers of stored or sent JSON that compare or write numbers back
// use this. BoostValue hands such a reader the tree of a JSONDoc.
//
// Stateless; any thread.
#pragma once

#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <string_view>

#include "util/json_reader.h"

namespace kr {

// The whole text as one document; fails as json::parse fails (the same
// errors, extra_data for anything after the document).
boost::json::value ParseJSONExact(std::string_view text, boost::json::error_code& ec,
                                  boost::json::storage_ptr sp = {}, const boost::json::parse_options& opt = {});

// The Boost.JSON value a view reads, valid while its JSONDoc lives: for a
// module that keeps a member of a parsed text as a Boost.JSON tree without
// parsing the text again.
const boost::json::value& BoostValue(JSONView v);

}  // namespace kr
