// The start options that route families read: fixed when the server is made,
// read-only afterwards, so any thread may read them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "access/clientip.h"
#include "geo/geo.h"
#include "util/ip.h"

namespace kr::api {

struct StartOptions {
  std::string Version;
  bool Headless = false;       // no admin app, no sign-in, no sessions
  bool SecureCookies = false;  // session cookies only over HTTPS
  std::string MasterToken;     // a write token that is not stored; empty: none
  std::string SetupToken;      // KR_SETUP_TOKEN: required for first-run setup from other hosts
  // The one-time code a fresh instance made at start (no account, no
  // setup token): taken in place of the setup token until the first
  // account exists. Empty: none.
  std::string SetupCode;
  // The peers whose forwarding headers are believed (-trusted-proxies).
  access::TrustedProxies Proxies = access::TrustedProxies::Default();
  std::string DataDir;
  int64_t PageCacheBytes = 0;      // 0: no page cache
  int64_t MediaCacheBytes = 0;     // disk cache of media on remote storage
  bool EncryptionFromEnv = false;  // the sealing key comes from KR_ENCRYPTION_KEY
  int64_t RateLimit = 120;         // API requests per minute and client; 0: off
  std::string Minifier = "esbuild";  // the CSS and JavaScript minifier program
  // Private addresses and ranges an MHTML archive may fetch page resources
  // from (-mhtml-private-hosts); every other private or loopback one is refused.
  std::vector<IPPrefix> MHTMLPrivateHosts;
  // Renders of public pages for visitors that run at once (0: the machine's
  // hardware threads), and how long one past them waits before a 503.
  size_t RenderSlots = 0;
  std::chrono::milliseconds RenderQueueWait{2000};
  // Workflow runs of collection events and schedules: how many run at once
  // and how many may wait; past that a run is logged and dropped.
  size_t WorkflowWorkers = 4;
  size_t WorkflowQueue = 1000;
  // Where the country data of the visitor statistics is downloaded from.
  std::vector<geo::Source> GeoSources{geo::DefaultSources().begin(), geo::DefaultSources().end()};
};

}  // namespace kr::api
