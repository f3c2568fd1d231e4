// The apply operations of collection entries (see api/apply.h): create,
// update and delete, shared by the entry routes, the batch endpoint and
// scheduled publishing, so that an entry written by any of them gets the same
// validation, singleton guard, trash entry, workflow event and content change.
//
// Each operation works only through a.St inside the caller's transaction, on
// the thread that runs it, and records its effects in a.Fx; singletonFreeErr
// reads through the store it is given. Callers holding a request body decode it with ItemInput::From
// (item_input.h) first; scheduled publishing passes an empty input.
// Failures: the store's not-found error (404), conflictError (409), the
// catalogue rows of field, block-tree and schedule refusals (400),
// item.singletonHasItem (409), or a store failure.
#pragma once

#include <cstdint>

#include "api/apply.h"
#include "collections/item_input.h"
#include "store/records_library.h"
#include "store/store_fwd.h"

namespace kr::collections {

// 409 item.singletonHasItem when a singleton collection would hold two
// entries after adding `adding`: the guard of every create; store failures
// unchanged.
Result<void> singletonFreeErr(store::Store& st, const store::Collection& c, int64_t adding);

// The entry that a create of `in` stores, not yet written: the field values
// cleaned (block trees too), published unless held back, the schedule
// settled. Failures as applyCreateItem's, without the singleton guard.
Result<store::Item> PrepareItem(api::ApplyCtx& a, const store::Collection& c, const ItemInput& in);
// The "created" entry event and change of a written entry.
void RecordCreated(api::ApplyCtx& a, const store::Collection& c, const store::Item& it);

// A new entry of `c`: the singleton guard, the field values cleaned, published
// unless held back (published false, or a publish_at without published), the
// schedule settled; one "created" event and change.
Result<store::Item> applyCreateItem(api::ApplyCtx& a, const store::Collection& c, const ItemInput& in);

// The entry `id` of `c` changed: a non-zero `base` must equal its updated_at;
// given data is merged over the stored values and the whole is validated
// again; the schedule settled; one "updated" event and change.
Result<store::Item> applyUpdateItem(api::ApplyCtx& a, const store::Collection& c, int64_t id, const ItemInput& in,
                                    int64_t base);

// The entry `id` of `c` moved to the trash and deleted; translation groups
// left with one member dissolved; one "deleted" event and change.
Result<void> applyDeleteItem(api::ApplyCtx& a, const store::Collection& c, int64_t id);

}  // namespace kr::collections
