// A run's Fetch hook over the platform's HTTP client, for tests that talk to
// a loopback server of their own.
#pragma once

#include <memory>

#include "http/client.h"
#include "workflows/run_options.h"

namespace kr::workflows::test {

inline FetchFunc clientFetch(std::shared_ptr<http::Client> c) {
  return [c](const Context& ctx, std::string_view method, std::string_view url,
             const std::map<std::string, std::string>& headers, std::string_view body) -> Result<FetchResponse> {
    http::ClientRequest req;
    req.Method = std::string(method);
    req.URL = std::string(url);
    for (const auto& [k, v] : headers) req.Headers.Set(k, v);
    req.Body = std::string(body);
    auto res = c->Do(ctx, req);
    if (!res) return Fail(res.error());
    FetchResponse out;
    out.Status = res->Status;
    for (const auto& [k, v] : res->Headers.Entries()) out.Headers[k].push_back(v);
    out.Body = std::move(res->Body);
    return out;
  };
}

}  // namespace kr::workflows::test
