// The content module's catalogue of coded errors: pages and websites,
// translations, snippets and assets, redirects and their CSV files,
// revisions, previews and batches. Each row's kind decides its status.
#pragma once

#include "api/errors.h"
#include "apierr/common.h"
#include "apierr/error.h"
#include "collections/errors.h"

namespace kr::content {

// Shared by several families.
extern const ErrorCode kTitleRequired;         // common.titleRequired
inline const ErrorCode& kNameRequired = CommonNameRequired();  // common.nameRequired
inline const ErrorCode& kNotBuilt = CommonNotImplemented();              // common.notImplemented (params: feature)

// Pages and websites.
extern const ErrorCode kSlugInvalid;           // page.slugInvalid
extern const ErrorCode kSlugReserved;          // page.slugReserved (params: slug)
extern const ErrorCode kDomainTaken;           // site.domainTaken (params: domain, site)
extern const ErrorCode kSitemapSourceInvalid;  // page.sitemapSourceInvalid (params: error)
extern const ErrorCode kSitemapSourcePathMissing;   // page.sitemapSourcePathMissing
extern const ErrorCode kSitemapSourceKDBIncomplete; // page.sitemapSourceKDBIncomplete
extern const ErrorCode kSitemapSourceOperator; // page.sitemapSourceOperator (params: operator)
extern const ErrorCode kSitemapSourceType;     // page.sitemapSourceType (params: type)
extern const ErrorCode kAssetUnknown;          // page.assetUnknown
extern const ErrorCode kOGImageNotImage;       // page.ogImageNotImage
extern const ErrorCode kParentRequired;        // page.parentRequired
extern const ErrorCode kLayoutWithHTML;        // page.layoutWithHTML
extern const ErrorCode kLayoutUnknown;         // page.layoutUnknown (params: id)
extern const ErrorCode kNotFoundPageInvalid;   // site.notFoundPageInvalid
extern const ErrorCode kFaviconNotImage;       // site.faviconNotImage

// Translations.
extern const ErrorCode kSameLang;              // translation.sameLang (params: lang)
extern const ErrorCode kAlreadyLinked;         // translation.alreadyLinked (params: title)
extern const ErrorCode kNoLang;                // translation.noLang (params: collection)
extern const ErrorCode kTargetRequired;        // translation.targetRequired

// Snippets and assets.
extern const ErrorCode kSnippetNameInvalid;    // snippet.nameInvalid
extern const ErrorCode kAssetNameKindRequired; // asset.nameKindRequired

// Redirects and the 404 log.
inline constexpr const ErrorCode& kRootIDRequired = api::kRootIDRequired;  // site.rootIDRequired
inline constexpr const ErrorCode& kNotRoot = api::kNotRoot;                // site.notRoot
extern const ErrorCode kRedirectSourceInvalid; // redirect.sourceInvalid
extern const ErrorCode kRedirectSourceReserved;// redirect.sourceReserved (params: path)
extern const ErrorCode kRedirectTargetInvalid; // redirect.targetInvalid
extern const ErrorCode kRedirectStatusInvalid; // redirect.statusInvalid
extern const ErrorCode kRedirectSourceIsPage;  // redirect.sourceIsPage
extern const ErrorCode kRedirectLoop;          // redirect.loop
extern const ErrorCode kCSVColumnsMissing;     // redirect.csvColumnsMissing
extern const ErrorCode kCSVSourceEmpty;        // redirect.csvSourceEmpty
extern const ErrorCode kCSVSourceInvalid;      // redirect.csvSourceInvalid (params: value)
extern const ErrorCode kCSVDuplicate;          // redirect.csvDuplicate (params: path, row)
extern const ErrorCode kCSVStatusInvalid;      // redirect.csvStatusInvalid (params: value)
inline constexpr const ErrorCode& kCSVRowsFailed = collections::kCSVErrors;  // csv.errors, a refused import (422 here)
extern const ErrorCode kNotFoundColumnMissing; // notfound.csvColumnMissing
extern const ErrorCode kNotFoundPathInvalid;   // notfound.csvPathInvalid (params: value)
extern const ErrorCode kTooManyIgnored;        // notfound.tooManyIgnored, in a refused import's report (422)

// Revisions and previews.
extern const ErrorCode kRevisionKindIDRequired;  // revision.kindIDRequired
extern const ErrorCode kRevisionUnknownKind;     // revision.unknownKind
extern const ErrorCode kPreviewUnknownCollection;  // preview.unknownCollection
inline const ErrorCode& kPreviewDataInvalid = CommonInvalidJSON();  // common.invalidJSON

// Batches (every refusal of one operation names its index).
extern const ErrorCode kBatchKeyInvalid;       // batch.keyInvalid (params: max)
extern const ErrorCode kBatchOnBehalfTooLong;  // batch.onBehalfTooLong (params: max)
extern const ErrorCode kBatchEmpty;            // batch.empty
extern const ErrorCode kBatchTooManyOps;       // batch.tooManyOps (params: max)
extern const ErrorCode kBatchOpUnknown;        // batch.opUnknown
extern const ErrorCode kBatchKindUnknown;      // batch.kindUnknown
extern const ErrorCode kBatchOpNotSupported;   // batch.opNotSupported
extern const ErrorCode kBatchCollectionRequired;  // batch.collectionRequired
extern const ErrorCode kBatchRefInvalid;       // batch.refInvalid
extern const ErrorCode kBatchRefDuplicate;     // batch.refDuplicate
extern const ErrorCode kBatchIDRequired;       // batch.idRequired
extern const ErrorCode kBatchDataInvalid;      // batch.dataInvalid
extern const ErrorCode kBatchRefUnknown;       // batch.refUnknown
extern const ErrorCode kBatchIDInvalid;        // batch.idInvalid
extern const ErrorCode kBatchConflict;         // batch.conflict (params: conflicts, count)
extern const ErrorCode kBatchKeyReused;        // batch.keyReused (params: key)

}  // namespace kr::content
