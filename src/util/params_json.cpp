/*
 * Joins the params into one JSON object, inserting each value as already-encoded JSON.
 */
#include "util/params_json.h"

#include "util/json_writer.h"

namespace kr {

std::string ParamsJSON(const Params& p) {
  if (p.empty()) return "";
  JSONWriter w;
  w.BeginObject();
  for (const auto& [k, v] : p) w.Key(k).Raw(v);
  w.EndObject();
  return w.Take();
}

}  // namespace kr
