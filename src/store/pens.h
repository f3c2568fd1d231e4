// Pens, addressed by uuid.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <string_view>
#include <vector>

#include "store/records_material.h"
#include "store/store.h"

namespace kr::store {

// Most recently changed first; ties by the higher id.
Result<std::vector<Pen>> ListPens(Store& st);
Result<Pen> GetPen(Store& st, std::string_view uuid);
// Assigns a fresh random UUID (replacing the caller's) and both times.
Result<void> CreatePen(Store& st, Pen& p);
// Updates the pen with p.UUID and sets UpdatedAt.
Result<void> UpdatePen(Store& st, Pen& p);
Result<void> DeletePen(Store& st, std::string_view uuid);

}  // namespace kr::store
