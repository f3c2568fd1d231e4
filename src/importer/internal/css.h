// The two stylesheet patterns the importer matches, shared by the reference
// list and the rewriting of imported stylesheets. Each has three groups:
// double-quoted, single-quoted and unquoted reference.
#pragma once

namespace re2 {
class RE2;
}

namespace kr::importer {

// "@import", an optional "url(" and the target; a media list or ";" after
// it is not part of the match.
const re2::RE2& cssImportRule();
// url( ... ) with a quoted string or an unquoted run that may hold escapes.
const re2::RE2& cssURLRef();

}  // namespace kr::importer
