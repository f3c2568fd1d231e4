// The built-in error answers of the public site: a small standalone page and
// the writer of HTML answers.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kr::http {
class ResponseWriter;
}

namespace kr::delivery {

// The small standalone page of built-in error answers.
std::string errorPage(std::string_view title, std::string_view message);
// Content-Type "text/html; charset=utf-8", the status, then the body.
void writeHTML(http::ResponseWriter& w, int status, std::string_view html);

}  // namespace kr::delivery
