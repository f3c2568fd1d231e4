// The collections module's catalogue of coded errors.
#include "collections/errors.h"

namespace kr::collections {

// A const object at namespace scope is local to its source file by default in C++. The extern
// declarations in the included header give these rows external linkage, so a new row needs its
// declaration there too. This code covers two refusals, an invalid name and a repeated one.
const ErrorCode kFieldNameInvalid{"collections", "collection.fieldNameInvalid", "invalid or duplicate field name",
                                  Kind::Invalid};
const ErrorCode kFieldUnknownType{"collections", "collection.fieldUnknownType", "unknown field type", Kind::Invalid};
// One code serves both a link target that does not exist and one that was deleted, so the code
// alone does not tell a client which it was.
const ErrorCode kFieldLinkMissing{"collections", "collection.fieldLinkMissing", "linked collection missing or deleted",
                                  Kind::Invalid};
const ErrorCode kFieldColorOption{"collections", "collection.fieldColorOption", "not a color like #1e40af", Kind::Invalid};
// By the rule in the text, "news_2" is a valid slug, while "2news" fails on its leading digit and
// "News" on its capital letter.
const ErrorCode kNameSlugRequired{"collections", "collection.nameSlugRequired",
                                  "name and slug (a-z, 0-9, '_', '-', starting with a letter) required", Kind::Invalid};
// A conflict rather than an invalid value: the slug may be well formed and is refused because of
// what else is stored. Together with source.slugUsedByCollection it treats collections and remote
// sources as sharing one slug space, with one row for each direction.
const ErrorCode kSlugUsedBySource{"collections", "collection.slugUsedBySource", "slug already used by a remote source",
                                  Kind::Conflict};
const ErrorCode kDetailPageNotFound{"collections", "collection.detailPageNotFound", "detail_page_id: page not found",
                                    Kind::Invalid};
const ErrorCode kDetailFieldUnknown{"collections", "collection.detailFieldUnknown", "detail_field: no such field",
                                    Kind::Invalid};
const ErrorCode kSingletonTooMany{"collections", "collection.singletonTooMany", "a singleton allows at most one item",
                                  Kind::Conflict};
const ErrorCode kNotSingleton{"collections", "collection.notSingleton", "only for singleton collections", Kind::Invalid};
const ErrorCode kFeedFieldInvalid{"collections", "collection.feedFieldInvalid", "feed: invalid field", Kind::Invalid};
const ErrorCode kFeedNeedsDetailPage{"collections", "collection.feedNeedsDetailPage",
                                     "a feed needs a detail page (detail_page_id)", Kind::Invalid};
// The code starts with "translation." while the module stays "collections", so a code's prefix
// does not tell which catalogue holds it.
const ErrorCode kCollectionLinked{"collections", "translation.collectionLinked",
                                  "items of this collection are linked as translations", Kind::Conflict};

// The lower bound on a batch's size; item.batchTooLarge is the upper one.
const ErrorCode kEmptyBatch{"collections", "item.emptyBatch", "empty batch", Kind::Invalid};
const ErrorCode kSingletonOneItem{"collections", "item.singletonOneItem", "singleton: only one item possible",
                                  Kind::Conflict};
// singletonFreeErr raises this with a longer text of its own, which names the PUT route to use
// instead, and with the slug as parameter.
const ErrorCode kSingletonHasItem{"collections", "item.singletonHasItem", "the singleton already has an item",
                                  Kind::Conflict};
const ErrorCode kBatchTooLarge{"collections", "item.batchTooLarge", "too many items", Kind::Invalid};

const ErrorCode kSourceMethodInvalid{"collections", "source.methodInvalid", "method must be GET or POST", Kind::Invalid};
const ErrorCode kSourceURLInvalid{"collections", "source.urlInvalid", "url must be an absolute http(s) URL", Kind::Invalid};
const ErrorCode kSlugUsedByCollection{"collections", "source.slugUsedByCollection", "slug already used by a collection",
                                      Kind::Conflict};

// Invalid, not a conflict: the text refuses singletons as such, whether or not they hold an entry
// yet.
const ErrorCode kCSVSingleton{"collections", "csv.singleton", "CSV import is not available for singletons (one item)",
                              Kind::Invalid};
const ErrorCode kCSVMappingInvalid{"collections", "csv.mappingInvalid", "mapping: invalid", Kind::Invalid};
const ErrorCode kCSVCollectionInvalid{"collections", "csv.collectionInvalid", "collection: invalid", Kind::Invalid};
// The escaped bytes are an en dash in UTF-8. A hex escape takes in all hex digits that follow it,
// so the space after the last one must stay: a letter from a to f in its place would become part
// of the escape. The text promises that nothing was imported, so the code fits only where no row
// has been kept.
const ErrorCode kCSVErrors{"collections", "csv.errors", "errors in the CSV file \xE2\x80\x93 nothing was imported",
                           Kind::Invalid};
const ErrorCode kCSVRowError{"collections", "csv.rowError", "an error in a row", Kind::Invalid};
const ErrorCode kCSVCellError{"collections", "csv.cellError", "an error in a cell", Kind::Invalid};
// By the text, a file of five columns needs a mapping of exactly five entries.
const ErrorCode kCSVMappingLength{"collections", "csv.mappingLength", "mapping must have one entry per column",
                                  Kind::Invalid};
const ErrorCode kCSVMappingUnknownField{"collections", "csv.mappingUnknownField", "unknown field", Kind::Invalid};
const ErrorCode kCSVMappingDuplicate{"collections", "csv.mappingDuplicate", "field is mapped more than once",
                                     Kind::Invalid};
const ErrorCode kCSVKeyNotMapped{"collections", "csv.keyNotMapped", "key must be a field mapped to a column",
                                 Kind::Invalid};
const ErrorCode kCSVNotEntryID{"collections", "csv.notEntryID", "not an entry ID", Kind::Invalid};
const ErrorCode kCSVNotYesNo{"collections", "csv.notYesNo", "not yes/no", Kind::Invalid};
const ErrorCode kCSVNotDate{"collections", "csv.notDate", "not a date", Kind::Invalid};
const ErrorCode kCSVNotNumber{"collections", "csv.notNumber", "not a number", Kind::Invalid};
const ErrorCode kCSVNotColor{"collections", "csv.notColor", "not a color", Kind::Invalid};
const ErrorCode kCSVNoSuchEntry{"collections", "csv.noSuchEntry", "no such entry in this collection", Kind::Invalid};
const ErrorCode kCSVKeyNotUnique{"collections", "csv.keyNotUnique", "key is not unique", Kind::Invalid};
const ErrorCode kCSVKeyDuplicate{"collections", "csv.keyDuplicate", "key already in another row", Kind::Invalid};
const ErrorCode kCSVNoLinkedEntry{"collections", "csv.noLinkedEntry", "no linked entry", Kind::Invalid};
const ErrorCode kCSVFileMissing{"collections", "csv.fileMissing", "file does not exist", Kind::Invalid};
const ErrorCode kCSVNoFileFor{"collections", "csv.noFileFor", "no file for the value", Kind::Invalid};

}  // namespace kr::collections
