// Store failures as answers: each catalogue error maps to its status and
// code, and anything else is logged and answered without its text.
#include "api/errors.h"

#include <gtest/gtest.h>

#include "http/recorder.h"
#include "store/db.h"
#include "store/errors.h"
#include "util/fields.h"
#include "util/log.h"

namespace kr::api {
namespace {

// Holds the last line passed to captureLog. The loop empties it before each case, so a 500 case
// can't pass on a line an earlier case left behind.
std::string lastLog;
void captureLog(std::string_view line) { lastLog = std::string(line); }

TEST(StoreErr, Mapping) {
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string code;
  };
  // The wrapped entries expect the same status and code as the bare errors, so the lookup has to
  // see through Wrap. The error coded peer.failed has a code but no row in the mapping, and
  // expects the same 500 as a plain error.
  const Case cases[] = {
      {"not found", store::ErrNotFound, 404, "common.notFound"},
      {"wrapped not found", store::ErrNotFound.Wrap("get page"), 404, "common.notFound"},
      {"slug taken", store::ErrSlugTaken.Wrap("create"), 409, "page.slugTaken"},
      {"cycle", store::ErrPageCycle, 400, "page.cycle"},
      {"root page", store::ErrRootPage, 400, "page.rootPage"},
      {"unique constraint", Error::WithCause("UNIQUE constraint failed: snippets.name", store::ErrConstraintUnique).Wrap("insert"), 409,
       "common.nameOrSlugTaken"},
      {"a row's kind", store::ErrFolderCycle.Wrap("move"), 400, "folder.cycle"},
      {"coded without a row", Error::New("peer.failed", "the peer failed"), 500, "common.internalError"},
      {"plain", Error::Plain("disk I/O error at /secret/path"), 500, "common.internalError"},
  };
  log::SetSink(captureLog);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lastLog.clear();
    http::Recorder w;
    api::storeErr(w, c.err);
    EXPECT_EQ(w.Status(), c.status);
    auto doc = JSONDoc::Parse(w.Body());
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Root().Find("code")->AsString(), c.code);
    // On a 500 the client gets a fixed text, while the error's own message, in one case a file
    // path, must turn up in the log line instead.
    if (c.status == 500) {
      EXPECT_EQ(doc->Root().Find("error")->AsString(), "internal error");
      EXPECT_NE(lastLog.find("internal error: " + c.err.Message()), std::string::npos);
    }
  }
  log::SetSink(nullptr);
}

}  // namespace
}  // namespace kr::api
