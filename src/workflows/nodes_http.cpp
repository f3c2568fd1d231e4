/*
 * Checks and runs the nodes that talk to the outside: the HTTP request, the HTTP response and
 * mail. Validators look at the configuration as written; runners fill the placeholders from the
 * message and check the headers again, since message data can bring in line breaks. Header names
 * are compared without regard to letter case throughout. In a request the headers are filled
 * before the body, because the Content-Type decides how the body's placeholders are escaped.
 * Failures that may pass with time are wrapped as Retryable, others are returned plain.
 */
#include <boost/json/parse.hpp>
#include <cmath>
#include <utility>
#include <vector>

#include "util/format.h"
#include "util/strings.h"
#include "util/url.h"
#include "workflows/internal/nodes.h"
#include "workflows/nodes.h"
#include "workflows/placeholders.h"

namespace kr::workflows {

namespace {

using HeaderMap = std::map<std::string, std::string>;

// The entries of a configured header list whose trimmed name is not blank:
// {name, value as written}.
std::vector<std::pair<std::string, std::string>> headerEntries(const Node& n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto* h : n.List("headers")) {
    auto name = h->find("name");
    std::string key(TrimSpace(name == h->end() ? std::string() : ValueString(name->value())));
    // Rows without a name are skipped here, since headerToken refuses an empty name and would fail
    // the whole node.
    if (key.empty()) continue;
    auto value = h->find("value");
    out.emplace_back(std::move(key), value == h->end() ? std::string() : ValueString(value->value()));
  }
  return out;
}

// The headers to send, values filled from the message; a later entry
// replaces an earlier one of the same name in any letter case.
HeaderMap configuredHeaders(const Node& n, const Message& msg) {
  HeaderMap out;
  for (auto& [key, text] : headerEntries(n)) {
    // The map's own keys are case-sensitive, so an older spelling has to be removed by hand:
    // "X-Id" followed by "x-id" leaves only "x-id".
    std::erase_if(out, [&](const auto& kv) { return EqualFoldASCII(kv.first, key); });
    out.emplace(std::move(key), Interpolate(text, msg));
  }
  return out;
}

// The pointer leads into `h` and is valid only while that entry stays. nullptr means not set,
// which differs from set but empty.
const std::string* headerNamed(const HeaderMap& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

// Refuses header lists that would break the header block they are sent in.
Result<void> checkHeaders(const Engine& e, const Node& n) {
  // Placeholders are still unfilled here, so this covers only the literal text; checkFilled covers
  // the rest at run time.
  for (const auto& [key, text] : headerEntries(n)) {
    if (!internal::headerToken(key) || !internal::headerValueSafe(text))
      return Fail(e.NodeError(
          n, kNodeHeaderInvalid,
          "invalid header " + Quote(key) + " \xE2\x80\x93 names are tokens, values hold no line breaks or NUL",
          "header", key));
  }
  return Ok();
}

// The same after placeholders were filled: a value from message data may
// hold a line break.
Result<void> checkFilled(const HeaderMap& h) {
  for (const auto& [k, v] : h) {
    if (!internal::headerToken(k) || !internal::headerValueSafe(v))
      return Fail(Error::Plain("invalid header " + Quote(k) + ": names are tokens, values hold no line breaks or NUL"));
  }
  return Ok();
}

// Reports failure through the result and does not throw on bad input. `why` may be nullptr when
// the caller has no use for the reason. Nesting deeper than kMaxDepth counts as a failure too.
std::optional<Value> parseJSON(std::string_view body, std::string* why) {
  boost::json::parse_options o;
  o.max_depth = kMaxDepth;
  boost::system::error_code ec;
  Value v = boost::json::parse(body, ec, {}, o);
  if (ec) {
    if (why) *why = ec.message();
    return std::nullopt;
  }
  return v;
}

// Lower-cased as a whole, so that callers can search it for "json", which also finds types like
// "application/problem+json". Empty when the header is absent.
std::string contentTypeOf(const FetchResponse& res) {
  for (const auto& [k, vals] : res.Headers) {
    if (EqualFoldASCII(k, "content-type") && !vals.empty()) return LowerASCII(vals.front());
  }
  return {};
}

// Flattens the headers for use in a message: names in lower case, several values joined with ", ".
// "X-A" with the values 1 and 2 becomes "x-a": "1, 2".
boost::json::object answerHeaders(const FetchResponse& res) {
  boost::json::object out;
  for (const auto& [k, vals] : res.Headers) {
    std::string key = LowerASCII(k);
    std::string joined;
    auto it = out.find(key);
    // Names that differ only in letter case meet under one key, and the earlier values are kept in
    // front. Reading a string is valid, as this loop stores nothing else.
    if (it != out.end()) joined = std::string(it->value().get_string());
    for (const auto& v : vals) {
      if (!joined.empty()) joined += ", ";
      joined += v;
    }
    out.insert_or_assign(key, joined);
  }
  return out;
}

}  // namespace

bool internal::headerToken(std::string_view s) {
  if (s.empty()) return false;
  // Taken as unsigned, bytes above 127 fall outside the ranges, so non-ASCII names are refused, as
  // are spaces and colons.
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The length 3 is given explicitly, because a view built from the bare literal would stop at the
// NUL and not search for it.
bool internal::headerValueSafe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

std::string interpolateBody(std::string_view tpl, const HeaderMap& headers, const Message& msg) {
  const std::string* ct = headerNamed(headers, "Content-Type");
  std::string type = ct ? LowerASCII(*ct) : std::string();
  std::string_view trimmed = TrimSpace(tpl);
  bool looksJSON = !trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[');
  // The content is looked at only when no Content-Type is set. A template starting with "{" under
  // "text/plain" is therefore filled as plain text.
  if (type.find("json") != std::string::npos || (type.empty() && looksJSON)) return InterpolateJSON(tpl, msg);
  if (type.find("x-www-form-urlencoded") != std::string::npos) return InterpolateForm(tpl, msg);
  return Interpolate(tpl, msg);
}

Result<void> validateHTTPRequest(const Engine& e, const Node& n) {
  // Tests the template as written; what the placeholders make of it is not known yet.
  if (TrimSpace(n.Str("url")).empty()) return Fail(e.NodeError(n, kNodeUrlMissing, "URL missing"));
  return checkHeaders(e, n);
}

Result<void> validateHTTPResponse(const Engine& e, const Node& n) {
  int64_t status = n.Num("status", 0);
  // 0, also the value for an unset status, is accepted and leaves the choice to runHTTPResponse.
  if (status != 0 && (status < 100 || status > 599))
    return Fail(e.NodeError(n, kNodeStatusInvalid, Format("invalid status {}", status), "status", status));
  return checkHeaders(e, n);
}

Result<void> validateMail(const Engine& e, const Node& n) {
  if (TrimSpace(n.Str("to")).empty()) return Fail(e.NodeError(n, kNodeRecipientMissing, "recipient missing"));
  return Ok();
}

Result<OutputLists> internal::runHTTPRequest(Run& r, const Node& n, Message msg) {
  std::string method = UpperASCII(n.Str("method"));
  if (method.empty()) method = "GET";
  std::string url = InterpolateURL(n.Str("url"), msg);
  HeaderMap headers = configuredHeaders(n, msg);
  KR_TRY(checkFilled(headers));

  std::string mode = n.Str("body");
  std::string body;
  if (mode == "custom") {
    // Needs `headers` complete, as their Content-Type picks the escaping. No Content-Type is added
    // in this mode.
    body = interpolateBody(n.Str("bodyTemplate"), headers, msg);
  } else if (mode != "none" && !(mode.empty() && (method == "GET" || method == "HEAD" || method == "DELETE"))) {
    auto p = msg.find("payload");
    if (p != msg.end() && p->value().is_string()) {
      body = std::string(p->value().get_string());
    } else if (p != msg.end() && !p->value().is_null()) {
      AppendCompactJSON(body, p->value());
      // Only for payloads encoded here as JSON, and a configured type wins. Text payloads go out
      // without an added Content-Type.
      if (!headerNamed(headers, "Content-Type")) headers.emplace("Content-Type", "application/json");
    }
  }

  // Error texts below use this form and not `url`, to keep what RedactURL takes out of messages
  // and logs.
  std::string shown = RedactURL(url);
  auto res = r.Fetch(method, url, headers, body);
  if (!res) {
    Error err = Error::WithCause(Format("{} {}: {}", method, shown, res.error().Message()), res.error());
    // Trying again cannot help when fetching is unavailable or the error is permanent; other
    // transport errors are marked for a retry.
    if (res.error().Is(ErrFetchUnavailable) || IsPermanent(res.error())) return Fail(err);
    return Fail(Retryable(err));
  }
  if (n.Flag("failOnError") && res->Status >= 400) {
    Error err = Error::Plain(Format("{} {}: HTTP {} {}", method, shown, res->Status, Truncate(res->Body, 300)));
    // Server errors, 429 (too many requests) and 408 (timeout) may pass; others, such as 404, are
    // final. Without "failOnError" they all flow on as ordinary answers.
    bool retry = res->Status >= 500 || res->Status == 429 || res->Status == 408;
    return Fail(retry ? Retryable(err) : err);
  }
  // Replaces values from an earlier request in the same message. A later response node with status
  // 0 reads this field and so passes the status on.
  msg.insert_or_assign("statusCode", static_cast<double>(res->Status));
  msg.insert_or_assign("headers", answerHeaders(*res));
  std::string ret = n.Str("ret");
  Value payload;
  if (ret == "json") {
    std::string why;
    auto v = parseJSON(res->Body, &why);
    // A body that must be JSON fails the node when it does not parse. The branch below only goes
    // by the Content-Type and falls back to the raw text.
    if (!v) return Fail(Error::Plain(Format("response from {} is not JSON: {}", shown, why)));
    payload = std::move(*v);
  } else if (ret != "text" && contentTypeOf(*res).find("json") != std::string::npos) {
    auto v = parseJSON(res->Body, nullptr);
    payload = v ? std::move(*v) : Value(res->Body);
  } else {
    payload = Value(res->Body);
  }
  msg.insert_or_assign("payload", std::move(payload));
  return One(std::move(msg));
}

Result<OutputLists> internal::runHTTPResponse(Run& r, const Node& n, Message msg) {
  // The first response of a run wins; later ones are logged and dropped without failing the run.
  if (r.response()) {
    r.Log("warn", &n, "response was already sent in this run \xE2\x80\x93 ignored");
    return OutputLists{};
  }
  Response res;
  int64_t status = n.Num("status", 0);
  if (status >= 100 && status <= 599) {
    res.Status = static_cast<int>(status);
  } else {
    // 0 takes the message's status; so does an invalid one that skipped validation.
    auto sc = msg.find("statusCode");
    auto num = sc == msg.end() ? std::nullopt : ToNumber(sc->value());
    double whole = num ? std::trunc(*num) : 0;
    // The fraction is cut before the range test: 204.9 gives 204, while 99.9 becomes 99 and so
    // falls back to 200, as does a missing or non-numeric status.
    res.Status = whole >= 100 && whole <= 599 ? static_cast<int>(whole) : 200;
  }
  res.Headers = configuredHeaders(n, msg);
  // Comes before setResponse, so that a refused header leaves the run without a response.
  KR_TRY(checkFilled(res.Headers));
  auto p = msg.find("payload");
  if (p != msg.end() && p->value().is_string()) {
    res.Body = std::string(p->value().get_string());
    // A configured Content-Type is kept in any spelling. With a missing or null payload the body
    // stays empty and no type is added.
    if (!headerNamed(res.Headers, "Content-Type")) res.Headers.emplace("Content-Type", "text/plain; charset=utf-8");
  } else if (p != msg.end() && !p->value().is_null()) {
    AppendCompactJSON(res.Body, p->value());
    if (!headerNamed(res.Headers, "Content-Type"))
      res.Headers.emplace("Content-Type", "application/json; charset=utf-8");
  }
  r.setResponse(std::move(res));
  return OutputLists{};
}

Result<OutputLists> internal::runMail(Run& r, const Node& n, Message msg) {
  const auto& send = r.Options().Mail;
  // No mail sender was set in the run's options; a retry would not change that, so the error is
  // plain.
  if (!send) return Fail(Error::Plain("sending email is not available"));
  Mail m;
  auto to = InterpolateRecipients(n.Str("to"), msg);
  // Both address lists are settled before anything is sent, and a bad one ends the node without a
  // retry.
  if (!to) return Fail(to.error());
  auto replyTo = InterpolateRecipients(n.Str("replyTo"), msg);
  if (!replyTo) return Fail(replyTo.error());
  m.To = std::move(*to);
  m.ReplyTo = std::move(*replyTo);
  m.Subject = Interpolate(n.Str("subject"), msg);
  m.HTML = n.Flag("html");
  std::string body = n.Str("body");
  // A blank template sends the payload's text as the body, or an empty body when there is no
  // payload.
  if (TrimSpace(body).empty()) {
    auto p = msg.find("payload");
    m.Body = p == msg.end() ? std::string() : ValueString(p->value());
  } else {
    // In HTML mails the filled-in values go through the HTML variant; the subject above is filled
    // as plain text.
    m.Body = m.HTML ? InterpolateHTML(body, msg) : Interpolate(body, msg);
  }
  if (auto sent = send(r.Context(), m); !sent) {
    // Unlike a bad address, a failed delivery is tried again unless the sender calls it permanent.
    return Fail(IsPermanent(sent.error()) ? sent.error() : Retryable(sent.error()));
  }
  return One(std::move(msg));
}

}  // namespace kr::workflows
