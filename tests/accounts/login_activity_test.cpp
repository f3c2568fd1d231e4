// The activity entries of sign-ins, written by the account routes with the
// client's traits through the activity log.
#include <gtest/gtest.h>

#include "accounts/accounts_family.h"
#include "store/activity.h"

namespace kr::accounts {
namespace {

class ActivityTest : public AccountsFamilyTest {
 protected:
  // Entries come newest first, which the test relies on when it reads the first one after a
  // sign-in. The limit is well above the three entries written.
  std::vector<store::Activity> entries() {
    store::ActivityFilter f;
    f.Limit = 500;
    return *store::ListActivity(*store_, f);
  }
};

TEST_F(ActivityTest, AccountEntriesCarryTheClientsTraits) {
  // The address is stored shortened: IPv6 keeps its first 48 bits, so 2001:db8:1:2::5 becomes
  // 2001:db8:1::/48, and IPv4 loses its last part. An IPv4 address mapped into IPv6 is treated as
  // IPv4.
  struct Case {
    const char *addr, *ua, *ip, *agent;
  } cases[] = {
      {"[2001:db8:1:2::5]:4000", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0",
       "2001:db8:1::/48", "Firefox \xC2\xB7 Linux"},
      {"[::ffff:192.0.2.7]:4000", "", "192.0.2.x", "Andere \xC2\xB7 Andere"},
      {"203.0.113.57:80", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Version/17.0 Mobile Safari/604.1",
       "203.0.113.x", "Safari \xC2\xB7 iOS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Headers h = {{"Content-Type", "application/json"}};
    // An empty agent means that no header is sent, and both agent parts then fall back to Andere.
    if (*c.ua) h.emplace_back("User-Agent", c.ua);
    Answer a = from(c.addr, "POST", "/api/v1/auth/login", R"({"username":"admin","password":"correct horse battery"})", h);
    ASSERT_EQ(a.status, 200) << a.body;
    auto last = entries().at(0);
    EXPECT_EQ(last.Kind, "account");
    EXPECT_EQ(last.Action, "login");
    EXPECT_EQ(last.Author, "admin");
    EXPECT_EQ(last.IP, c.ip);
    EXPECT_EQ(last.Agent, c.agent);
    EXPECT_EQ(last.Country, "");
  }
  EXPECT_EQ(entries().size(), 3u);  // separate events, never folded
}

}  // namespace
}  // namespace kr::accounts
