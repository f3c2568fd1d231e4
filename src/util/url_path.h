// Percent-encoding of one URL path segment, as detail paths, download file
// names and workflow path placeholders write it.
//
// Thread-safety: pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kr {

// Appends s with letters, digits and - _ . ~ $ & + : = @ kept and every
// other byte written as "%" and two upper-case hexadecimal digits.
void AppendPathSegmentEscaped(std::string& out, std::string_view s);

}  // namespace kr
