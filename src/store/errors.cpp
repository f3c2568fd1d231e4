// The store's catalogue of domain errors and constant sets.
#include "store/errors.h"

namespace kr::store {

// Builds, once at start-up, the error values the store hands out, and holds two constant tables of
// revision kinds. Most errors come in pairs: a code with its area, key, message and kind, then the
// error made from it by Error::Of. Objects at namespace scope are initialised from top to bottom
// within one source file, so a code has to stand above its error. ErrNotFound and ErrNoSpace take
// their codes from shared functions instead. The two tables are built inside functions on first
// use and stay valid until the program ends.
const Error ErrNotFound = Error::Of(CommonNotFound());
const ErrorCode kLastAccount{"store", "user.lastAccount", "the last account cannot be deleted", Kind::Invalid};
const Error ErrLastAccount = Error::Of(kLastAccount);
const ErrorCode kLastPasswordAccount{"store", "user.lastPasswordAccount", "at least one account must keep password login", Kind::Invalid};
const Error ErrLastPasswordAccount = Error::Of(kLastPasswordAccount);
const ErrorCode kFolderCycle{"store", "folder.cycle", "a folder cannot be moved into itself or one of its subfolders", Kind::Invalid};
// MoveFolder also gives this error when the new parent has more than 200 ancestors, so it does not
// prove that a cycle was found.
const Error ErrFolderCycle = Error::Of(kFolderCycle);
const ErrorCode kPageCycle{"store", "page.cycle", "page cannot be moved into its own subtree", Kind::Invalid};
const Error ErrPageCycle = Error::Of(kPageCycle);
const ErrorCode kRootPage{"store", "page.rootPage", "the root page cannot be deleted or moved", Kind::Invalid};
const Error ErrRootPage = Error::Of(kRootPage);
const ErrorCode kSlugTaken{"store", "page.slugTaken", "slug already used by a sibling page", Kind::Conflict};
const Error ErrSlugTaken = Error::Of(kSlugTaken);
const ErrorCode kRedirectExists{"store", "redirect.exists", "a redirect for this path already exists", Kind::Conflict};
const Error ErrRedirectExists = Error::Of(kRedirectExists);
const ErrorCode kUnpublishBeforePublish{"store", "schedule.unpublishBeforePublish", "unpublish_at must be later than publish_at", Kind::Invalid};
const Error ErrUnpublishBeforePublish = Error::Of(kUnpublishBeforePublish);
const ErrorCode kEmailTaken{"store", "user.emailTaken", "another account already uses this email address", Kind::Conflict};
const Error ErrEmailTaken = Error::Of(kEmailTaken);
const ErrorCode kEmailInvalid{"store", "user.emailInvalid", "invalid email address", Kind::Invalid};
const Error ErrEmailInvalid = Error::Of(kEmailInvalid);
const ErrorCode kIdentityTaken{"store", "sso.identityTaken", "this login is already linked to another account", Kind::Conflict};
const Error ErrIdentityTaken = Error::Of(kIdentityTaken);
const ErrorCode kSSOOnlyNoLogin{"store", "user.ssoOnlyNoLogin", "the account has no linked SSO login", Kind::Invalid};
const Error ErrSSOOnlyNoLogin = Error::Of(kSSOOnlyNoLogin);
// This and the next three trash errors are conflicts: data that is there now, or is gone, blocks
// the restore.
const ErrorCode kTrashParentMissing{"store", "trash.parentMissing", "the parent page no longer exists \u2013 restore it first", Kind::Conflict};
const Error ErrTrashParentMissing = Error::Of(kTrashParentMissing);
const ErrorCode kTrashCollectionMissing{"store", "trash.collectionMissing", "the collection no longer exists \u2013 restore it first", Kind::Conflict};
const Error ErrTrashCollectionMissing = Error::Of(kTrashCollectionMissing);
const ErrorCode kTrashNameTaken{"store", "trash.nameTaken", "the name or slug is now used by something else \u2013 rename that first", Kind::Conflict};
const Error ErrTrashNameTaken = Error::Of(kTrashNameTaken);
const ErrorCode kTrashSingletonFull{"store", "trash.singletonFull", "the singleton already has an entry", Kind::Conflict};
const Error ErrTrashSingletonFull = Error::Of(kTrashSingletonFull);

// Internal, unlike the other trash errors, because the fault lies in the entry's own rows and no
// change to other pages or names would cure it.
const ErrorCode kTrashUnknownColumn{"store", "trash.unknownColumn", "the trash entry names a column that its table does not have – it cannot be restored", Kind::Internal};
const Error ErrTrashUnknownColumn = Error::Of(kTrashUnknownColumn);
const ErrorCode kUsernameTaken{"store", "user.usernameTaken", "username already exists", Kind::Conflict};
const Error ErrUsernameTaken = Error::Of(kUsernameTaken);
const Error ErrNoSpace = Error::Of(CommonNoSpace());

// The six names are exactly the values of the table below, so a kind added there belongs here too.
// The transparent std::less<> lets a lookup take a string_view without building a string.
const std::set<std::string, std::less<>>& RevisionKinds() {
  static const std::set<std::string, std::less<>> kinds = {"page",     "snippet",  "asset",
                                                           "workflow", "flownode", "globalblock"};
  return kinds;
}

// Two kinds are spelled differently on the two sides: "flow_node" becomes "flownode" and
// "global_block" becomes "globalblock". Looking up the revision spelling of either finds nothing.
const std::map<std::string, std::string, std::less<>>& trashRevisionKinds() {
  static const std::map<std::string, std::string, std::less<>> kinds = {
      {"page", "page"},         {"snippet", "snippet"},    {"asset", "asset"},
      {"workflow", "workflow"}, {"flow_node", "flownode"}, {"global_block", "globalblock"},
  };
  return kinds;
}

}  // namespace kr::store
