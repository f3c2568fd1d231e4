// The content module's catalogue of coded errors.
#include "content/errors.h"

#include <utility>

namespace kr::content {

// Each row holds the module, the dotted code, a text and the kind. Code that raises an error can
// pass its own text and params, as postBatch does with kBatchKeyReused. The code's prefix names
// the subject, not the module.
const ErrorCode kTitleRequired{"content", "common.titleRequired", "title required", Kind::Invalid};

const ErrorCode kSlugInvalid{"content", "page.slugInvalid", "slug may only contain a-z, 0-9, '.', '_' and '-'", Kind::Invalid};
const ErrorCode kSlugReserved{"content", "page.slugReserved", "slug is reserved", Kind::Invalid};
// A conflict rather than invalid input: the domain may be well formed, but another website holds
// it, so the same request can pass later.
const ErrorCode kDomainTaken{"content", "site.domainTaken", "domain is already used by another website", Kind::Conflict};
// The texts of the sitemap_source rows begin with the field's name, which shows the reader where
// in the page's data the mistake lies.
const ErrorCode kSitemapSourceInvalid{"content", "page.sitemapSourceInvalid", "sitemap_source: invalid", Kind::Invalid};
const ErrorCode kSitemapSourcePathMissing{"content", "page.sitemapSourcePathMissing",
                                          "sitemap_source: specify the path of the workflow", Kind::Invalid};
const ErrorCode kSitemapSourceKDBIncomplete{"content", "page.sitemapSourceKDBIncomplete",
                                            "sitemap_source: specify connection and table", Kind::Invalid};
const ErrorCode kSitemapSourceOperator{"content", "page.sitemapSourceOperator", "sitemap_source: unknown comparison",
                                       Kind::Invalid};
const ErrorCode kSitemapSourceType{"content", "page.sitemapSourceType", "sitemap_source: unknown source", Kind::Invalid};
const ErrorCode kAssetUnknown{"content", "page.assetUnknown", "asset does not exist", Kind::Invalid};
const ErrorCode kOGImageNotImage{"content", "page.ogImageNotImage", "og_image_file_id must be an image file", Kind::Invalid};
const ErrorCode kParentRequired{"content", "page.parentRequired", "parent_id required", Kind::Invalid};
// Concerns the pair of fields, each of which may be fine alone; kLayoutUnknown is for a layout_id
// that names no page layout.
const ErrorCode kLayoutWithHTML{"content", "page.layoutWithHTML", "send either html or layout_id, not both", Kind::Invalid};
const ErrorCode kLayoutUnknown{"content", "page.layoutUnknown", "layout_id is not a page layout", Kind::Invalid};
const ErrorCode kNotFoundPageInvalid{"content", "site.notFoundPageInvalid",
                                     "notfound_page_id must be a subpage of this website", Kind::Invalid};
const ErrorCode kFaviconNotImage{"content", "site.faviconNotImage", "favicon_file_id must be an image file", Kind::Invalid};

const ErrorCode kSameLang{"content", "translation.sameLang", "the same language", Kind::Invalid};
// The one Conflict among the translation rows: existing links stand in the way, while the others
// reject the request itself.
const ErrorCode kAlreadyLinked{"content", "translation.alreadyLinked", "already linked with other translations",
                               Kind::Conflict};
const ErrorCode kNoLang{"content", "translation.noLang", "the collection has no language", Kind::Invalid};
const ErrorCode kTargetRequired{"content", "translation.targetRequired", "the page or item to link required", Kind::Invalid};

const ErrorCode kSnippetNameInvalid{"content", "snippet.nameInvalid",
                                    "name may only contain letters, digits, '.', '_', '-' and '/'", Kind::Invalid};
const ErrorCode kAssetNameKindRequired{"content", "asset.nameKindRequired", "name and kind ('css' or 'js') required",
                                       Kind::Invalid};

const ErrorCode kRedirectSourceInvalid{"content", "redirect.sourceInvalid", "source must be a path like /old-page",
                                       Kind::Invalid};
const ErrorCode kRedirectSourceReserved{"content", "redirect.sourceReserved", "source is reserved", Kind::Invalid};
const ErrorCode kRedirectTargetInvalid{"content", "redirect.targetInvalid",
                                       "target must be a path (/new-page) or an http(s) URL", Kind::Invalid};
const ErrorCode kRedirectStatusInvalid{"content", "redirect.statusInvalid", "status must be 301 or 302", Kind::Invalid};
// The bytes \xE2\x80\x93 are an en dash in UTF-8.
const ErrorCode kRedirectSourceIsPage{"content", "redirect.sourceIsPage",
                                      "source belongs to an existing page \xE2\x80\x93 redirects only apply to URLs without a page",
                                      Kind::Invalid};
// A loop is, for example, /a leading to /b while /b leads back to /a.
const ErrorCode kRedirectLoop{"content", "redirect.loop", "this redirect would create a loop", Kind::Invalid};
// Invalid because it concerns the file as a whole; the csv rows after it, about single values, are
// Unprocessable. The quoted names are the export's column headings, so this text has to change
// along with them.
const ErrorCode kCSVColumnsMissing{"content", "redirect.csvColumnsMissing",
                                   "the CSV needs the columns \xE2\x80\x9CVon\xE2\x80\x9D and \xE2\x80\x9CNach\xE2\x80\x9D "
                                   "(as in the export)",
                                   Kind::Invalid};
const ErrorCode kCSVSourceEmpty{"content", "redirect.csvSourceEmpty", "\xE2\x80\x9CVon\xE2\x80\x9D is empty", Kind::Unprocessable};
const ErrorCode kCSVSourceInvalid{"content", "redirect.csvSourceInvalid", "not a path like /old-page", Kind::Unprocessable};
const ErrorCode kCSVDuplicate{"content", "redirect.csvDuplicate", "the path appears twice", Kind::Unprocessable};
// Same text as kRedirectStatusInvalid but with its own code and kind, so a bad value in a CSV can
// be told apart from one sent directly.
const ErrorCode kCSVStatusInvalid{"content", "redirect.csvStatusInvalid", "status must be 301 or 302", Kind::Unprocessable};
// A hex escape takes in every hex digit after it. \x9C ends here because P is none; a column name
// starting with A to F would need the literal split after the escape.
const ErrorCode kNotFoundColumnMissing{"content", "notfound.csvColumnMissing",
                                       "the CSV needs the column \xE2\x80\x9CPfad\xE2\x80\x9D (as in the export)",
                                       Kind::Invalid};
const ErrorCode kNotFoundPathInvalid{"content", "notfound.csvPathInvalid", "not a path like /wp-login.php", Kind::Unprocessable};
// Depends on a count per website, not on the form of the address, so a well-formed address can get
// it too.
const ErrorCode kTooManyIgnored{"content", "notfound.tooManyIgnored", "too many ignored addresses per website",
                                Kind::Unprocessable};

// The text lists the revision kinds, so a new kind has to be added to it; kRevisionUnknownKind
// names none and can stay as it is.
const ErrorCode kRevisionKindIDRequired{"content", "revision.kindIDRequired", "kind (page, snippet, asset) and id required",
                                        Kind::Invalid};
const ErrorCode kRevisionUnknownKind{"content", "revision.unknownKind", "unknown revision kind", Kind::Invalid};
const ErrorCode kPreviewUnknownCollection{"content", "preview.unknownCollection", "item.collection: unknown collection",
                                          Kind::Invalid};

// The upper bound, kBatchKeyMax, counts code points and not bytes: 200 two-byte letters take 400
// bytes and still fit.
const ErrorCode kBatchKeyInvalid{"content", "batch.keyInvalid", "idempotency_key: invalid length", Kind::Invalid};
const ErrorCode kBatchOnBehalfTooLong{"content", "batch.onBehalfTooLong", "on_behalf_of: too long", Kind::Invalid};
const ErrorCode kBatchEmpty{"content", "batch.empty", "no operations (ops)", Kind::Invalid};
// The bound is kBatchMaxOps: 500 operations fit, 501 do not.
const ErrorCode kBatchTooManyOps{"content", "batch.tooManyOps", "too many operations", Kind::Invalid};
const ErrorCode kBatchOpUnknown{"content", "batch.opUnknown", "unknown op (create, update, delete)", Kind::Invalid};
const ErrorCode kBatchKindUnknown{"content", "batch.kindUnknown", "unknown kind", Kind::Invalid};
// Concerns creating only; the metadata of an existing file can be part of a batch.
const ErrorCode kBatchOpNotSupported{"content", "batch.opNotSupported", "files cannot be created in a batch",
                                     Kind::Invalid};
const ErrorCode kBatchCollectionRequired{"content", "batch.collectionRequired", "collection required for items",
                                         Kind::Invalid};
const ErrorCode kBatchRefInvalid{"content", "batch.refInvalid", "invalid ref", Kind::Invalid};
// RefMap holds one id per ref, so with two creates under the same ref an "@ref" could not tell
// which object is meant.
const ErrorCode kBatchRefDuplicate{"content", "batch.refDuplicate", "ref is used twice", Kind::Invalid};
// For an operation that gives no id at all; kBatchIDInvalid is for one that is there but unusable.
const ErrorCode kBatchIDRequired{"content", "batch.idRequired", "id required", Kind::Invalid};
const ErrorCode kBatchDataInvalid{"content", "batch.dataInvalid", "data must be an object", Kind::Invalid};
// Refs become known as the creates run, in order: the third operation can use a ref of the first,
// but not one of the fifth.
const ErrorCode kBatchRefUnknown{"content", "batch.refUnknown", "unknown ref (only refs of earlier create operations)",
                                 Kind::Invalid};
// A numeric text counts as well, so 7 and "7" name the same object, while 0 and -7 are refused.
const ErrorCode kBatchIDInvalid{"content", "batch.idInvalid", "id must be a positive number or \"@ref\"", Kind::Invalid};
// Comes from batchConflicts, which postBatch calls ahead of the first operation, so no operation
// has run when a client gets this answer.
const ErrorCode kBatchConflict{"content", "batch.conflict", "objects changed since they were loaded \xE2\x80\x93 batch rejected",
                               Kind::Conflict};
// Raised when the hash stored under the key differs. Numbers are hashed as written, so changing 1
// to 1.0 already makes a different batch, while reordering keys or white space does not.
const ErrorCode kBatchKeyReused{"content", "batch.keyReused", "idempotency_key was already used for a different batch",
                                Kind::Conflict};

}  // namespace kr::content
