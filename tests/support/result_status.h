// The error of a read without its value, for tables of failing calls.
#pragma once

#include "apierr/error.h"

namespace kr::store {

template <class T>
Result<void> status(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace kr::store
