// The rules of REST data sources, free of HTTP: the check and normalisation
// of a source record, and its header values at rest.
//
// Header values usually carry credentials. They are stored sealed with the
// instance key (each bound to its header's name), answered to nobody (every
// answer shows each header with the empty text), and opened only for the
// request the fetcher sends. A value stored before sealing was introduced
// is not in the sealed form and is sent as it is until the source is next
// saved.
//
// Thread-safety: stateless; any thread. validateSource reads through the
// store it is given (the write's transaction-bound store). Refusals are
// coded errors with their HTTP status; store and sealing failures come back
// unchanged.
#pragma once

#include <string_view>

#include "apierr/error.h"
#include "store/records_library.h"
#include "store/store_fwd.h"

namespace kr::secrets {
class SecretKeeper;
}

namespace kr::collections {

// Trims name and slug, upper-cases the method (empty: GET), checks method
// (400 source.methodInvalid) and URL (400 source.urlInvalid), settles the
// timeout (0 or less: 10) and a negative cache time (0). With `strict`
// (a stored source) also name and slug (400 collection.nameSlugRequired)
// and a slug no collection has (409 source.slugUsedByCollection); `st` is
// read only then and may be null otherwise.
Result<void> validateSource(store::Store* st, store::RemoteSource& s, bool strict);

// Every header keeps its name and shows the empty text.
void maskSourceHeaders(store::RemoteSource& s);

// Seals the header values of `s` for storing, in place. A header sent with
// the empty text (as every answer shows it) keeps the value `stored` holds
// under its name; other empty values stay empty.
Result<void> SealSourceHeaders(secrets::SecretKeeper& keeper, store::RemoteSource& s,
                               const store::RemoteSource* stored);

// One header value sealed for storing under `name`.
Result<std::string> SealSourceHeader(secrets::SecretKeeper& keeper, std::string_view name, std::string_view plain);

// The value of a stored header for sending: a sealed one opened, any other
// as it is.
Result<std::string> OpenSourceHeader(secrets::SecretKeeper& keeper, std::string_view name, std::string_view stored);

}  // namespace kr::collections
