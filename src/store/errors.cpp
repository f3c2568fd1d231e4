// The store's catalogue of domain errors and constant sets.
#include "store/errors.h"

namespace kr::store {

const Error ErrNotFound = Error::New("common.notFound", "not found");
const Error ErrLastAccount = Error::New("user.lastAccount", "the last account cannot be deleted");
const Error ErrLastPasswordAccount =
    Error::New("user.lastPasswordAccount", "at least one account must keep password login");
const Error ErrFolderCycle =
    Error::New("folder.cycle", "a folder cannot be moved into itself or one of its subfolders");
const Error ErrPageCycle = Error::New("page.cycle", "page cannot be moved into its own subtree");
const Error ErrRootPage = Error::New("page.rootPage", "the root page cannot be deleted or moved");
const Error ErrSlugTaken = Error::New("page.slugTaken", "slug already used by a sibling page");
const Error ErrRedirectExists = Error::New("redirect.exists", "a redirect for this path already exists");
const Error ErrUnpublishBeforePublish =
    Error::New("schedule.unpublishBeforePublish", "unpublish_at must be later than publish_at");
const Error ErrEmailTaken = Error::New("user.emailTaken", "another account already uses this email address");
const Error ErrEmailInvalid = Error::New("user.emailInvalid", "invalid email address");
const Error ErrIdentityTaken = Error::New("sso.identityTaken", "this login is already linked to another account");
const Error ErrSSOOnlyNoLogin = Error::New("user.ssoOnlyNoLogin", "the account has no linked SSO login");
const Error ErrTrashParentMissing =
    Error::New("trash.parentMissing", "the parent page no longer exists \u2013 restore it first");
const Error ErrTrashCollectionMissing =
    Error::New("trash.collectionMissing", "the collection no longer exists \u2013 restore it first");
const Error ErrTrashNameTaken =
    Error::New("trash.nameTaken", "the name or slug is now used by something else \u2013 rename that first");
const Error ErrTrashSingletonFull = Error::New("trash.singletonFull", "the singleton already has an entry");

const Error ErrTrashUnknownColumn = Error::New(
    "trash.unknownColumn", "the trash entry names a column that its table does not have – it cannot be restored");
const Error ErrUsernameTaken = Error::New("user.usernameTaken", "username already exists");

const std::set<std::string, std::less<>> RevisionKinds = {"page",     "snippet",  "asset",
                                                          "workflow", "flownode", "globalblock"};

const std::map<std::string, std::string, std::less<>> trashRevisionKinds = {
    {"page", "page"},         {"snippet", "snippet"},   {"asset", "asset"},
    {"workflow", "workflow"}, {"flow_node", "flownode"}, {"global_block", "globalblock"},
};

}  // namespace kr::store
