#include "apierr/common.h"

namespace kr {

const ErrorCode& CommonNotFound() {
  static const ErrorCode row{"common", "common.notFound", "not found", Kind::NotFound};
  return row;
}

const ErrorCode& CommonInvalidJSON() {
  static const ErrorCode row{"common", "common.invalidJSON", "invalid JSON", Kind::Invalid};
  return row;
}

const ErrorCode& CommonNameRequired() {
  static const ErrorCode row{"common", "common.nameRequired", "name required", Kind::Invalid};
  return row;
}

const ErrorCode& CommonNotImplemented() {
  static const ErrorCode row{"common", "common.notImplemented", "not implemented yet", Kind::NotImplemented};
  return row;
}

// No kind says "insufficient storage": the one documented status of its own.
const ErrorCode& CommonNoSpace() {
  static const ErrorCode row{"common", "common.noSpace", "no space left", Kind::Unavailable, 507};
  return row;
}

const ErrorCode& CommonBodyTooLarge() {
  static const ErrorCode row{"common", "common.bodyTooLarge", "body too large", Kind::TooLarge};
  return row;
}

const ErrorCode& CommonInternalError() {
  static const ErrorCode row{"common", "common.internalError", "internal error", Kind::Internal};
  return row;
}

const ErrorCode& CommonNameOrSlugTaken() {
  static const ErrorCode row{"common", "common.nameOrSlugTaken", "name or slug already exists", Kind::Conflict};
  return row;
}

namespace {
// Made while this file's statics are made, so that the table of codes lists
// every row even where no module has asked for one yet.
[[maybe_unused]] const ErrorCode* const kMade[] = {
    &CommonNotFound(),     &CommonInvalidJSON(),   &CommonNameRequired(),  &CommonNotImplemented(),
    &CommonNoSpace(),      &CommonBodyTooLarge(),  &CommonInternalError(), &CommonNameOrSlugTaken(),
};
}  // namespace

}  // namespace kr
