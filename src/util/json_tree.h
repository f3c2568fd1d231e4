// JSONValue, JSONObject and JSONArray: the one model of a JSON tree that is
// built or edited in place (block trees, workflow messages, connector rows,
// entry data being cleaned). It is Boost.JSON's, named once (in
// util/json_tree_fwd.h) so that the public headers of the other modules say
// which tree they pass without naming the library; their .cpp files may use
// Boost.JSON's own names and functions.
//
// Only for trees that change: a module that only looks into a JSON text
// reads it with JSONDoc/JSONView (util/json_reader.h), or JSONLit
// (util/json_literal.h) where its bytes must come back as they were, and the
// system's output form is written by AppendCanonicalJSON
// (util/json_canonical.h) or JSONWriter. A header that only passes trees by
// reference takes util/json_tree_fwd.h instead.
//
// Thread-safety: plain values; one tree may be read by many threads while
// none changes it.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/json_tree_fwd.h"
