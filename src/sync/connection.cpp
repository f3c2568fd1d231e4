/*
 * Turns what is entered about a peer into a connection record, and what the peer answers into a
 * remoteInfo or a coded error. A create or update body goes through connectionBody::apply, which
 * normalizes the URL and decides whether the stored token survives. remoteBundleInfo sends its
 * request through askPeer, which caps the body held in memory, then chooses by status: a 200 is
 * decoded, 401, 403 and 404 have codes of their own, and the rest goes to remoteError.
 * versionMismatch then compares the decoded result with the local build.
 */
#include "sync/connection.h"

#include <boost/url/parse.hpp>

#include <algorithm>

#include "http/client.h"
#include "sync/errors.h"
#include "util/fields.h"
#include "util/json_reader.h"
#include "util/strings.h"

namespace kr::sync {

const FieldTable<remoteInfo>& remoteInfo::Fields() {
  using R = remoteInfo;
  // Built on the first call, thread-safe as a function-local static, so the returned reference
  // stays valid. remoteBundleInfo decodes through this table: a key renamed here no longer matches
  // what peers send.
  static const FieldTable<R> t{
      {"schema", &R::Schema},
      {"version", &R::Version},
      {"commit", &R::Commit},
      {"headless", &R::Headless},
      {"content_fingerprint", &R::ContentFP},
      {"counts", &R::Counts},
      {"media_files", &R::MediaFiles},
      {"media_bytes", &R::MediaBytes},
  };
  return t;
}

const FieldTable<connectionBody>& connectionBody::Fields() {
  using B = connectionBody;
  static const FieldTable<B> t{
      {"name", &B::Name, kDerived},
      {"url", &B::URL, kDerived},
      {"token", &B::Token, kDerived},
  };
  return t;
}

Result<std::string> normalizeTarget(std::string_view url) {
  const Error invalid = Error::Of(kInvalidTarget);
  std::string text(TrimSpace(url));
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = boost::urls::parse_uri(text);
  if (!u) return Fail(invalid);
  const std::string scheme = LowerASCII(u->scheme());
  if (scheme != "http" && scheme != "https") return Fail(invalid);
  const std::string host(u->encoded_host_and_port());
  if (u->encoded_host().empty()) return Fail(invalid);
  const std::string_view port = u->port();
  if (!std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return Fail(invalid);
  std::string path = u->path();
  // After an authority the path is empty or begins with "/"; anything else
  // was no part of a valid port.
  if (!path.empty() && path[0] != '/') return Fail(invalid);
  if (path.ends_with('/')) path.pop_back();
  return scheme + "://" + host + path;
}

// Blank name and token leave the record's values alone, which is what makes an update partial. `c`
// may already be half changed when this fails, so callers pass a copy and store it only on
// success.
Result<void> connectionBody::apply(store::Connection& c) const {
  if (auto name = TrimSpace(Name); !name.empty()) c.Name = std::string(name);
  // A URL of blanks counts as given, and fails.
  if (!URL.empty()) {
    auto u = normalizeTarget(URL);
    if (!u) return Fail(u.error());
    // The token was issued by the old peer: it does not travel to a new one.
    if (c.ID != 0 && *u != c.URL && TrimSpace(Token).empty()) c.Token.clear();
    // Must follow the comparison above, which needs the old URL.
    c.URL = std::move(*u);
  }
  if (auto tok = TrimSpace(Token); !tok.empty()) c.Token = std::string(tok);
  // Checked on the merged record, not the body: an update that changes the URL without a new token
  // has just lost the old one and fails here.
  if (c.Name.empty() || c.URL.empty() || c.Token.empty()) return Fail(Error::Of(kConnectionFieldsRequired));
  return Ok();
}

// A 500 with {"error":"disk full"} gives "target server: disk full (HTTP 500)". A body that is
// empty, not JSON or cut in mid-document yields no text, and the status alone is reported.
Error remoteError(int status, std::string_view body) {
  std::string peerText;
  if (auto doc = JSONDoc::Parse(body.substr(0, size_t(kPeerErrorMax)))) {
    if (doc->Root().kind() == JSONView::Kind::Object) {
      auto e = doc->Root().Find("error");
      if (e && e->kind() == JSONView::Kind::String) peerText = std::string(e->AsString());
    }
  }
  if (peerText.empty())
    return Error::Of(kRemoteStatus, "target server responded with HTTP " + std::to_string(status),
                     {{"status", ParamInt(status)}});
  return Error::Of(kRemoteError, "target server: " + peerText + " (HTTP " + std::to_string(status) + ")",
                   {{"error", ParamText(peerText)}, {"status", ParamInt(status)}});
}

namespace {

Error unexpectedResponse(const std::string& why) {
  return Error::Of(kUnexpectedResponse, "target server: unexpected response (" + why + ")",
                   {{"error", ParamText(why)}});
}

}  // namespace

Result<peerAnswer> askPeer(const Context& ctx, const http::Client& client, http::ClientRequest req) {
  peerAnswer a;
  req.OnResponse = [&](int s, const http::Headers&) {
    a.Status = s;
    return true;
  };
  req.OnBody = [&](std::string_view part) {
    // The cap depends on the status, so OnResponse has to store it before the first part arrives.
    const size_t cap = size_t(a.Status == 200 ? kPeerAnswerMax : kPeerErrorMax);
    if (a.Body.size() + part.size() > cap) {
      // The body never exceeds the cap, so the subtraction cannot wrap. With 65,000 bytes of an
      // error body held, a part of 1,000 adds 536 and sets Cut; a body of exactly 65,536 is not
      // cut.
      a.Body.append(part.substr(0, cap - a.Body.size()));
      a.Cut = true;
      return false;
    }
    a.Body.append(part);
    return true;
  };
  auto r = client.Do(ctx, req);
  // Returning false from OnBody ends the request early, which may surface as a failure of Do; with
  // Cut set it still counts as an answer.
  if (!r && !a.Cut) return Fail(r.error());
  if (r) a.Status = r->Status;
  return a;
}

Result<remoteInfo> remoteBundleInfo(const Context& ctx, const http::Client& client, std::string_view base,
                                    std::string_view token) {
  http::ClientRequest req;
  req.URL = std::string(base) + "/api/v1/bundle/info";
  req.Headers.Set("Authorization", "Bearer " + std::string(token));
  auto ans = askPeer(ctx, client, std::move(req));
  if (!ans) {
    const std::string why = ans.error().Message();
    return Fail(Error::Of(kUnreachable, "target server not reachable: " + why, {{"error", ParamText(why)}}));
  }
  const std::string& body = ans->Body;
  const bool cut = ans->Cut;
  switch (ans->Status) {
    case 200: {
      // A cut document must not be decoded. For other statuses the start of the body is enough, so
      // Cut is not looked at there.
      if (cut) return Fail(unexpectedResponse("body larger than " + std::to_string(kPeerAnswerMax) + " bytes"));
      remoteInfo info;
      auto d = JSONDoc::Parse(body);
      if (!d) return Fail(unexpectedResponse(d.error().Message()));
      if (d->Root().kind() != JSONView::Kind::Object) return Fail(unexpectedResponse("not a JSON object"));
      if (auto ok = remoteInfo::Fields().DecodeObject(d->Root(), info, nullptr, ""); !ok)
        return Fail(unexpectedResponse(ok.error().Message()));
      return info;
    }
    case 401: return Fail(Error::Of(kTokenRejected));
    case 403: return Fail(Error::Of(kPeerTokenReadOnly));
    case 404: return Fail(Error::Of(kNoBundleSupport));
    default:
      return Fail(remoteError(ans->Status, body));
  }
}

bool versionMismatch(const remoteInfo& peer, const LocalBuild& local) {
  if (peer.Schema != local.Schema) return true;
  if (peer.Version != local.Version) return true;
  // The versions are equal by now, so testing the local one covers both. A release version settles
  // it; only development builds go on to compare commits.
  if (!local.Version.empty() && local.Version != "dev") return false;
  // An unknown commit on either side is no evidence of a difference.
  if (peer.Commit.empty() || local.Commit.empty()) return false;
  auto clean = [](std::string_view c) {
    if (c.ends_with("-dirty")) c.remove_suffix(6);
    return c;
  };
  // "abc123-dirty" and "abc123" count as the same build.
  return clean(peer.Commit) != clean(local.Commit);
}

}  // namespace kr::sync
