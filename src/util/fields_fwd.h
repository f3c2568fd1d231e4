// Forward declaration of FieldTable, for headers that only name a record's
// table; util/fields.h has the definition.
#pragma once

namespace kr {
template <class T>
class FieldTable;
}  // namespace kr
