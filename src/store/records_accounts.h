// Record types of accounts, sign-on, workflows, search, statistics and
// country data, shared by the domain headers of those operations (accounts.h,
// identities.h, workflows.h, flownodes.h, search.h, stats.h, geo.h). Plain
// values; the store fills and reads them, so they need no locking of their own.
//
// A record with a JSON form has its field table (keys, order, omit rules,
// columns) as its static Fields(), defined in the .cpp file of its domain.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "geo/geo.h"
#include "util/fields_fwd.h"

namespace kr::store {

// ---- Accounts, sessions, API tokens ----

// One login of an OpenID Connect provider linked to an account. Issuer and
// Subject never leave the server.
struct UserIdentity {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Provider;
  std::string Issuer;
  std::string Subject;
  std::string Email;  // lower-cased
  int64_t CreatedAt = 0;
  int64_t LastLoginAt = 0;

  static const FieldTable<UserIdentity>& Fields();
};

// An administrator account. The password hash never enters a User.
struct User {
  int64_t ID = 0;
  std::string Username;
  std::string Email;
  bool SSOOnly = false;
  int64_t CreatedAt = 0;    // omitted from JSON when 0
  int64_t LastLoginAt = 0;  // omitted from JSON when 0
  std::vector<UserIdentity> Identities;  // ordered by provider; omitted when empty

  static const FieldTable<User>& Fields();
};

// An API token record; the token itself is kept only as its SHA-256.
struct APIToken {
  int64_t ID = 0;
  std::string Name;
  std::string Prefix;  // first 10 characters of the token
  bool CanWrite = false;
  int64_t CreatedAt = 0;
  std::optional<int64_t> LastUsedAt;  // null until the first lookup

  static const FieldTable<APIToken>& Fields();
};

// The single sign-on part of a session row (no JSON form). Refresh holds the
// provider's refresh token in the sealed form the caller hands over; the
// store keeps and returns it unchanged.
struct SSOSession {
  std::string TokenHash;
  int64_t UserID = 0;
  std::string Provider;  // empty for a password session
  std::string Subject;
  std::string SID;
  std::string Refresh;
  std::string IDToken;
  int64_t CheckedAt = 0;

  static const FieldTable<SSOSession>& Fields();
};

// ---- Workflows ----

struct Workflow {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  bool Enabled = false;
  std::string Flow;  // raw JSON graph
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t LastRunAt = 0;   // started_at of the newest run, Unix milliseconds
  std::string LastStatus;  // status of the newest run

  static const FieldTable<Workflow>& Fields();
};

// One finished run; times in Unix milliseconds.
struct WorkflowRun {
  int64_t ID = 0;
  int64_t WorkflowID = 0;
  std::string Trigger;
  std::string Status;
  std::string Error;
  std::string Result;
  std::string Logs;   // raw JSON list
  std::string Trace;  // raw JSON list
  int64_t StartedAt = 0;
  int64_t DurationMS = 0;

  static const FieldTable<WorkflowRun>& Fields();
};

// A custom node type of the workflow engine.
struct FlowNode {
  int64_t ID = 0;
  std::string Key;  // fixed at creation
  std::string Name;
  std::string Description;
  std::string Color;
  int64_t Inputs = 0;
  std::vector<std::string> Outputs;  // one name per output port
  std::string Params;  // raw JSON
  std::string Code;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static const FieldTable<FlowNode>& Fields();
};

// One entry of a workflow's key-value store.
struct KVEntry {
  std::string Key;
  std::string Value;
  int64_t UpdatedAt = 0;

  static const FieldTable<KVEntry>& Fields();
};

// ---- Site search ----

struct SearchValue {
  std::string Key;    // "k"
  std::string Label;  // "l"

  static const FieldTable<SearchValue>& Fields();
};

struct SearchFacet {
  std::string Label;                // "l"
  std::string Type;                 // "t"
  int64_t Order = 0;                // "o"
  std::vector<SearchValue> Values;  // "v", omitted when empty
  std::optional<double> Num;        // "n", omitted when absent
  std::string Date;                 // "d", omitted when empty

  static const FieldTable<SearchFacet>& Fields();
};

// One searchable page or collection entry of a website (no JSON form).
struct SearchDoc {
  int64_t ID = 0;
  int64_t SiteID = 0;
  std::string Path;
  std::string Kind;  // "item" or empty for a page
  int64_t PageID = 0;
  int64_t ItemID = 0;
  std::string Collection;
  std::string Lang;
  std::string Section;
  std::string Title;
  std::string Description;
  std::string Body;  // kept only in the full-text table
  std::map<std::string, SearchFacet> Facets;

  static const FieldTable<SearchDoc>& Fields();  // the columns of search_docs
};

struct SearchTermStat {
  std::string Term;
  int64_t Count = 0;
  int64_t Misses = 0;

  static const FieldTable<SearchTermStat>& Fields();
};

// ---- Visitor statistics ----

// One counted page view or download (no JSON form).
struct StatEvent {
  std::string Day;  // YYYY-MM-DD
  int64_t RootID = 0;
  std::string Path;
  std::string Hash;  // salted visitor hash
  std::string Referrer;
  std::string Browser;
  std::string OS;
  std::string Device;
  std::string Country;
  bool Download = false;
  int64_t Count = 1;  // identical events in a row that this one stands for
};

struct StatDay {
  std::string Day;
  int64_t Views = 0;
  int64_t Visitors = 0;

  static const FieldTable<StatDay>& Fields();
};

struct StatRow {
  int64_t RootID = 0;  // omitted from JSON when 0
  std::string Name;
  int64_t Views = 0;  // downloads in download rows; omitted when 0
  int64_t Visitors = 0;

  static const FieldTable<StatRow>& Fields();
};

struct StatsResult {
  int64_t Views = 0;
  int64_t Visitors = 0;
  std::vector<StatDay> Days;
  std::vector<StatRow> Pages;
  std::map<std::string, std::vector<StatRow>> Dims;  // one list per dimension kind
  std::vector<StatRow> Downloads;
  int64_t DLTotal = 0;
  std::string FirstDay;
  std::string LastDay;
  bool HasAnyDay = false;

  static const FieldTable<StatsResult>& Fields();
};

// One flat row of the statistics export (no JSON form).
struct StatExportRow {
  std::string Day;
  int64_t RootID = 0;
  std::string Kind;  // "total", "page", a dimension kind, or "download"
  std::string Name;
  int64_t Views = 0;
  int64_t Visitors = 0;

  static const FieldTable<StatExportRow>& Fields();
};

// ---- Country data ----

// One address range of the country data (the country table's own type).
using Range = geo::Range;

// The download state of one regional registry.
struct GeoSource {
  std::string RIR;
  std::string ETag;          // not serialised
  std::string LastModified;  // not serialised
  int64_t Ranges = 0;
  int64_t UpdatedAt = 0;
  int64_t CheckedAt = 0;
  std::string Error;

  static const FieldTable<GeoSource>& Fields();
};

// ---- Helpers ----

// The three characters in front of every API token.
inline constexpr std::string_view kAPITokenMarker = "kr_";

// 32 bytes of the secure random source in unpadded base64url (43 characters);
// fails when the source does.
Result<std::string> randomToken();
// The stored form of a token: lower-case hex SHA-256 of its bytes.
std::string hashToken(std::string_view token);

// Trims and lower-cases an address; the empty text stays empty. Fails with
// ErrEmailInvalid for a malformed address.
Result<std::string> NormEmail(std::string_view email);

// The section of a URL path: "/" and its first segment, "/" for the root.
std::string SearchSection(std::string_view path);

}  // namespace kr::store
