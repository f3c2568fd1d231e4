// The codes that every module answers alike: one catalogue row each, so that
// a code means one status to a client whichever module refuses. A module's
// catalogue names these rows (a reference in its errors.h) instead of
// declaring a row of the same code; a site that needs its own text passes it
// to Error::Of.
//
// The rows are made on first use, so that a module's error singletons
// (`const Error ErrNotFound = Error::Of(CommonNotFound())`) may be made from
// them while statics are made; every one is in Catalogue() of a program
// that links any of them.
//
// Thread-safety: constant rows; any thread.
#pragma once

#include "apierr/error.h"

namespace kr {

const ErrorCode& CommonNotFound();         // common.notFound
const ErrorCode& CommonInvalidJSON();      // common.invalidJSON
const ErrorCode& CommonNameRequired();     // common.nameRequired
const ErrorCode& CommonNotImplemented();   // common.notImplemented
const ErrorCode& CommonNoSpace();          // common.noSpace (507)
const ErrorCode& CommonBodyTooLarge();     // common.bodyTooLarge
const ErrorCode& CommonInternalError();    // common.internalError (its text is never shown)
const ErrorCode& CommonNameOrSlugTaken();  // common.nameOrSlugTaken: a unique constraint of the store

}  // namespace kr
