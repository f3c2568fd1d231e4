// The data store's catalogue of domain errors and the other constant values it
// builds once. Every catalogue error is a singleton: the store returns it
// unwrapped and callers recognise it with Is().
#pragma once

#include <map>
#include <set>
#include <string>

#include "apierr/error.h"
#include "apierr/common.h"

namespace kr::store {

extern const Error ErrNotFound;                // common.notFound
extern const Error ErrLastAccount;             // user.lastAccount
extern const Error ErrLastPasswordAccount;     // user.lastPasswordAccount
extern const Error ErrFolderCycle;             // folder.cycle
extern const Error ErrPageCycle;               // page.cycle
extern const Error ErrRootPage;                // page.rootPage
extern const Error ErrSlugTaken;               // page.slugTaken
extern const Error ErrRedirectExists;          // redirect.exists
extern const Error ErrUnpublishBeforePublish;  // schedule.unpublishBeforePublish
extern const Error ErrEmailTaken;              // user.emailTaken
extern const Error ErrEmailInvalid;            // user.emailInvalid
extern const Error ErrIdentityTaken;           // sso.identityTaken
extern const Error ErrSSOOnlyNoLogin;          // user.ssoOnlyNoLogin
extern const Error ErrTrashParentMissing;      // trash.parentMissing
extern const Error ErrTrashCollectionMissing;  // trash.collectionMissing
extern const Error ErrTrashNameTaken;          // trash.nameTaken
extern const Error ErrTrashSingletonFull;      // trash.singletonFull
// RestoreTrash refuses an entry whose rows name a column that their table
// does not have (entries may come from outside, in bundles); nothing changes.
extern const Error ErrTrashUnknownColumn;  // trash.unknownColumn
// A username that another account has. Account creation that clashes on the
// name gives the database's unique-constraint error (IsUniqueViolation).
extern const Error ErrUsernameTaken;  // user.usernameTaken
// A write the database could not make for want of disk space (a full disk,
// a full quota or the database's page limit): every statement returns it
// unwrapped in place of SQLite's own error.
extern const Error ErrNoSpace;  // common.noSpace, 507

// The kinds a revision may have (built on first use, as the table below).
const std::set<std::string, std::less<>>& RevisionKinds();
// Trash kind -> revision kind, for taking an object's revisions along.
const std::map<std::string, std::string, std::less<>>& trashRevisionKinds();

}  // namespace kr::store
