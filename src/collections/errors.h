// The collections module's catalogue of coded errors: collection, field and
// feed settings and a collection's language change, entries and their bulk
// create, remote data sources and the CSV import and export of entries. Each
// row's kind decides its status.
#pragma once

#include "apierr/error.h"

namespace kr::collections {

// Collections, their fields, feeds and language (params: name, type, field,
// value, count, role).
extern const ErrorCode kFieldNameInvalid;      // collection.fieldNameInvalid
extern const ErrorCode kFieldUnknownType;      // collection.fieldUnknownType
extern const ErrorCode kFieldLinkMissing;      // collection.fieldLinkMissing
extern const ErrorCode kFieldColorOption;      // collection.fieldColorOption
extern const ErrorCode kNameSlugRequired;      // collection.nameSlugRequired
extern const ErrorCode kSlugUsedBySource;      // collection.slugUsedBySource
extern const ErrorCode kDetailPageNotFound;    // collection.detailPageNotFound
extern const ErrorCode kDetailFieldUnknown;    // collection.detailFieldUnknown
extern const ErrorCode kSingletonTooMany;      // collection.singletonTooMany
extern const ErrorCode kNotSingleton;          // collection.notSingleton
extern const ErrorCode kFeedFieldInvalid;      // collection.feedFieldInvalid (params: role, field)
extern const ErrorCode kFeedNeedsDetailPage;   // collection.feedNeedsDetailPage
extern const ErrorCode kCollectionLinked;      // translation.collectionLinked (params: count)

// Entries.
extern const ErrorCode kEmptyBatch;            // item.emptyBatch
extern const ErrorCode kSingletonOneItem;      // item.singletonOneItem
extern const ErrorCode kSingletonHasItem;      // item.singletonHasItem (params: slug)
extern const ErrorCode kBatchTooLarge;         // item.batchTooLarge (params: max)

// Remote data sources.
extern const ErrorCode kSourceMethodInvalid;   // source.methodInvalid
extern const ErrorCode kSourceURLInvalid;      // source.urlInvalid (params: error)
extern const ErrorCode kSlugUsedByCollection;  // source.slugUsedByCollection

// The CSV import (params: error, count, column, field, key, id, row, value).
extern const ErrorCode kCSVSingleton;          // csv.singleton
extern const ErrorCode kCSVMappingInvalid;     // csv.mappingInvalid
extern const ErrorCode kCSVCollectionInvalid;  // csv.collectionInvalid
extern const ErrorCode kCSVErrors;             // csv.errors
extern const ErrorCode kCSVRowError;           // csv.rowError
extern const ErrorCode kCSVCellError;          // csv.cellError
extern const ErrorCode kCSVMappingLength;      // csv.mappingLength
extern const ErrorCode kCSVMappingUnknownField;  // csv.mappingUnknownField
extern const ErrorCode kCSVMappingDuplicate;   // csv.mappingDuplicate
extern const ErrorCode kCSVKeyNotMapped;       // csv.keyNotMapped
extern const ErrorCode kCSVNotEntryID;         // csv.notEntryID
extern const ErrorCode kCSVNotYesNo;           // csv.notYesNo
extern const ErrorCode kCSVNotDate;            // csv.notDate
extern const ErrorCode kCSVNotNumber;          // csv.notNumber
extern const ErrorCode kCSVNotColor;           // csv.notColor
extern const ErrorCode kCSVNoSuchEntry;        // csv.noSuchEntry
extern const ErrorCode kCSVKeyNotUnique;       // csv.keyNotUnique
extern const ErrorCode kCSVKeyDuplicate;       // csv.keyDuplicate
extern const ErrorCode kCSVNoLinkedEntry;      // csv.noLinkedEntry
extern const ErrorCode kCSVFileMissing;        // csv.fileMissing
extern const ErrorCode kCSVNoFileFor;          // csv.noFileFor

}  // namespace kr::collections
