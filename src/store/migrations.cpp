// The schema: its migrations applied in order. A schema change is always a new
// migration at the end of the list, never an edit of an old one: site bundles
// and instance sync compare the count.
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "store/migrations.h"
#include "store/internal/library.h"
#include "store/languages.h"
#include "store/internal/store.h"
#include "util/log.h"
#include "util/time.h"

namespace kr::store {

namespace {

// Position i holds migration i + 1, and the stored version counts the migrations applied, so it is
// also the position of the next one to run: a database at version 48 goes on with kMigrations[48],
// migration 49. The array has exactly kSchemaVersion entries. One text too many does not compile,
// but one too few leaves an empty text at the end that would run as a migration doing nothing and
// still be counted, so the constant and the list must grow together. Later texts build on the
// tables, columns and triggers of earlier ones.
constexpr std::array<std::string_view, kSchemaVersion> kMigrations = {
    // 1: initial schema
    R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE sessions (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE TABLE api_tokens (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  prefix TEXT NOT NULL,
  can_write INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER
);
CREATE TABLE pages (
  id INTEGER PRIMARY KEY,
  parent_id INTEGER REFERENCES pages(id) ON DELETE CASCADE,
  slug TEXT NOT NULL,
  title TEXT NOT NULL,
  html TEXT NOT NULL DEFAULT '',
  head TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  published INTEGER NOT NULL DEFAULT 0,
  catch_all INTEGER NOT NULL DEFAULT 0,
  sort INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX pages_parent ON pages(parent_id, sort);
CREATE TABLE assets (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('css','js')),
  content TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE page_assets (
  page_id INTEGER NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  asset_id INTEGER NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  sort INTEGER NOT NULL DEFAULT 0,
  inherit INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (page_id, asset_id)
);
CREATE TABLE snippets (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE folders (
  id INTEGER PRIMARY KEY,
  parent_id INTEGER REFERENCES folders(id) ON DELETE CASCADE,
  name TEXT NOT NULL
);
CREATE TABLE files (
  id INTEGER PRIMARY KEY,
  folder_id INTEGER REFERENCES folders(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  alt TEXT NOT NULL DEFAULT '',
  variants TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL
);
CREATE TABLE collections (
  id INTEGER PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  fields TEXT NOT NULL DEFAULT '[]',
  public_api INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE collection_items (
  id INTEGER PRIMARY KEY,
  collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  data TEXT NOT NULL DEFAULT '{}',
  sort INTEGER NOT NULL DEFAULT 0,
  published INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX items_collection ON collection_items(collection_id, sort);
CREATE TABLE remote_sources (
  id INTEGER PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  method TEXT NOT NULL DEFAULT 'GET',
  url TEXT NOT NULL,
  headers TEXT NOT NULL DEFAULT '{}',
  body TEXT NOT NULL DEFAULT '',
  list_path TEXT NOT NULL DEFAULT '',
  cache_ttl INTEGER NOT NULL DEFAULT 300,
  timeout INTEGER NOT NULL DEFAULT 10,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql",
    // 2
    R"sql(
ALTER TABLE pages ADD COLUMN html_attrs TEXT NOT NULL DEFAULT '';
ALTER TABLE pages ADD COLUMN body_attrs TEXT NOT NULL DEFAULT '';
)sql",
    // 3
    R"sql(
ALTER TABLE pages ADD COLUMN meta_title TEXT NOT NULL DEFAULT '';
ALTER TABLE pages ADD COLUMN no_cache INTEGER NOT NULL DEFAULT 0;
)sql",
    // 4: import bookkeeping
    R"sql(
ALTER TABLE pages ADD COLUMN source_url TEXT NOT NULL DEFAULT '';
ALTER TABLE pages ADD COLUMN source_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE pages ADD COLUMN imported_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE pages ADD COLUMN import_root INTEGER NOT NULL DEFAULT 0;
CREATE INDEX pages_source ON pages(source_url);
ALTER TABLE assets ADD COLUMN source_url TEXT NOT NULL DEFAULT '';
ALTER TABLE assets ADD COLUMN source_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE assets ADD COLUMN imported_hash TEXT NOT NULL DEFAULT '';
CREATE INDEX assets_source ON assets(source_url);
ALTER TABLE files ADD COLUMN source_url TEXT NOT NULL DEFAULT '';
ALTER TABLE files ADD COLUMN source_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE files ADD COLUMN source_etag TEXT NOT NULL DEFAULT '';
CREATE INDEX files_source ON files(source_url);
CREATE TABLE import_profiles (
  root_id INTEGER NOT NULL PRIMARY KEY REFERENCES pages(id) ON DELETE CASCADE,
  base TEXT NOT NULL,
  download_hosts TEXT NOT NULL DEFAULT '[]',
  updated_at INTEGER NOT NULL
);
)sql",
    // 5
    R"sql(
ALTER TABLE pages ADD COLUMN sitemap_exclude INTEGER NOT NULL DEFAULT 0;
)sql",
    // 6
    R"sql(
ALTER TABLE pages ADD COLUMN domains TEXT NOT NULL DEFAULT '';
ALTER TABLE pages ADD COLUMN default_site INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN last_login_at INTEGER NOT NULL DEFAULT 0;
)sql",
    // 7: import_profiles keyed by site root and base URL
    R"sql(
CREATE TABLE import_profiles_new (
  root_id INTEGER NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  base TEXT NOT NULL,
  download_hosts TEXT NOT NULL DEFAULT '[]',
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (root_id, base)
);
INSERT INTO import_profiles_new (root_id, base, download_hosts, updated_at)
  SELECT root_id, base, download_hosts, updated_at FROM import_profiles;
DROP TABLE import_profiles;
ALTER TABLE import_profiles_new RENAME TO import_profiles;
)sql",
    // 8
    R"sql(
ALTER TABLE pages ADD COLUMN noindex INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN nofollow INTEGER NOT NULL DEFAULT 0;
)sql",
    // 9
    R"sql(
ALTER TABLE pages ADD COLUMN notfound_page_id INTEGER NOT NULL DEFAULT 0;
)sql",
    // 10
    R"sql(
ALTER TABLE pages ADD COLUMN favicon_file_id INTEGER NOT NULL DEFAULT 0;
)sql",
    // 11: redirects and the 404 log
    R"sql(
CREATE TABLE redirects (
  id INTEGER PRIMARY KEY,
  root_id INTEGER NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  target TEXT NOT NULL,
  status INTEGER NOT NULL DEFAULT 301,
  auto INTEGER NOT NULL DEFAULT 0,
  hits INTEGER NOT NULL DEFAULT 0,
  last_hit_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  UNIQUE (root_id, source)
);
CREATE TABLE not_found_log (
  root_id INTEGER NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  hits INTEGER NOT NULL DEFAULT 0,
  first_at INTEGER NOT NULL,
  last_at INTEGER NOT NULL,
  referer TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (root_id, path)
);
)sql",
    // 12
    R"sql(
ALTER TABLE pages ADD COLUMN robots_txt TEXT NOT NULL DEFAULT '';
)sql",
    // 13: revisions
    R"sql(
CREATE TABLE revisions (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  object_id INTEGER NOT NULL,
  author TEXT NOT NULL DEFAULT '',
  data TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX revisions_object ON revisions(kind, object_id, id);
)sql",
    // 14: workflows
    R"sql(
CREATE TABLE workflows (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  script TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  http_method TEXT NOT NULL DEFAULT '',
  http_path TEXT NOT NULL DEFAULT '',
  http_public INTEGER NOT NULL DEFAULT 0,
  cron TEXT NOT NULL DEFAULT '',
  manual_input TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE workflow_runs (
  id INTEGER PRIMARY KEY,
  workflow_id INTEGER NOT NULL REFERENCES workflows(id) ON DELETE CASCADE,
  "trigger" TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL DEFAULT '',
  logs TEXT NOT NULL DEFAULT '[]',
  started_at INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL
);
CREATE INDEX workflow_runs_workflow ON workflow_runs(workflow_id, id);
)sql",
    // 15
    R"sql(
ALTER TABLE workflows ADD COLUMN flow TEXT NOT NULL DEFAULT '';
ALTER TABLE workflow_runs ADD COLUMN trace TEXT NOT NULL DEFAULT '[]';
)sql",
    // 16: pens
    R"sql(
CREATE TABLE pens (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL DEFAULT '',
  html TEXT NOT NULL DEFAULT '',
  css TEXT NOT NULL DEFAULT '',
  js TEXT NOT NULL DEFAULT '',
  public INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql",
    // 17: visitor statistics
    R"sql(
CREATE TABLE stats_pages (
  day TEXT NOT NULL,
  root_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  views INTEGER NOT NULL DEFAULT 0,
  visitors INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (day, root_id, path)
);
CREATE TABLE stats_dims (
  day TEXT NOT NULL,
  root_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  visitors INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (day, root_id, kind, name)
);
CREATE TABLE stats_seen (
  day TEXT NOT NULL,
  root_id INTEGER NOT NULL,
  hash TEXT NOT NULL,
  path TEXT NOT NULL,
  PRIMARY KEY (day, root_id, hash, path)
);
CREATE TABLE stats_salt (
  day TEXT PRIMARY KEY,
  salt TEXT NOT NULL
);
)sql",
    // 18
    R"sql(
ALTER TABLE pens ADD COLUMN show_code INTEGER NOT NULL DEFAULT 1;
)sql",
    // 19
    R"sql(
ALTER TABLE collections ADD COLUMN live INTEGER NOT NULL DEFAULT 0;
)sql",
    // 20: sync connections
    R"sql(
CREATE TABLE connections (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  url TEXT NOT NULL,
  token TEXT NOT NULL,
  local_fp TEXT NOT NULL DEFAULT '',
  remote_fp TEXT NOT NULL DEFAULT '',
  last_sync_at INTEGER NOT NULL DEFAULT 0,
  last_sync TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
)sql",
    // 21: settings
    R"sql(
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql",
    // 22: country data
    R"sql(
CREATE TABLE geo_ranges (
  rir TEXT NOT NULL,
  v6 INTEGER NOT NULL,
  start INTEGER NOT NULL,
  "end" INTEGER NOT NULL,
  cc TEXT NOT NULL
);
CREATE INDEX geo_ranges_rir ON geo_ranges(rir);
CREATE TABLE geo_sources (
  rir TEXT PRIMARY KEY,
  etag TEXT NOT NULL DEFAULT '',
  last_modified TEXT NOT NULL DEFAULT '',
  ranges INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0,
  checked_at INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT ''
);
)sql",
    // 23
    R"sql(
ALTER TABLE pages ADD COLUMN og_image_file_id INTEGER NOT NULL DEFAULT 0;
)sql",
    // 24: preview links
    R"sql(
CREATE TABLE preview_links (
  id INTEGER PRIMARY KEY,
  page_id INTEGER NOT NULL,
  token TEXT NOT NULL UNIQUE,
  author TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX preview_links_page ON preview_links(page_id);
)sql",
    // 25: workflow key-value entries
    R"sql(
CREATE TABLE workflow_kv (
  workflow_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (workflow_id, key)
);
)sql",
    // 26
    R"sql(
CREATE TABLE stats_downloads (
  day TEXT NOT NULL,
  root_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  downloads INTEGER NOT NULL DEFAULT 0,
  visitors INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (day, root_id, path)
);
)sql",
    // 27: snippet assets
    R"sql(
CREATE TABLE snippet_assets (
  snippet_id INTEGER NOT NULL REFERENCES snippets(id) ON DELETE CASCADE,
  asset_id INTEGER NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  sort INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (snippet_id, asset_id)
);
CREATE INDEX snippet_assets_asset ON snippet_assets(asset_id);
)sql",
    // 28
    R"sql(
ALTER TABLE pages ADD COLUMN hide_in_nav INTEGER NOT NULL DEFAULT 0;
)sql",
    // 29: folders for collections, snippets and assets; snippets named
    // "folder/name" move into their folder
    R"sql(
ALTER TABLE collections ADD COLUMN folder TEXT NOT NULL DEFAULT '';
ALTER TABLE snippets ADD COLUMN folder TEXT NOT NULL DEFAULT '';
ALTER TABLE assets ADD COLUMN folder TEXT NOT NULL DEFAULT '';
UPDATE snippets SET folder = substr(name, 1, instr(name, '/') - 1) WHERE instr(name, '/') > 1;
)sql",
    // 30
    R"sql(
ALTER TABLE pages ADD COLUMN sitemap_source TEXT NOT NULL DEFAULT '';
)sql",
    // 31: custom flow nodes
    R"sql(
CREATE TABLE flow_nodes (
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL DEFAULT '',
  inputs INTEGER NOT NULL DEFAULT 1,
  outputs TEXT NOT NULL DEFAULT '[""]',
  params TEXT NOT NULL DEFAULT '[]',
  code TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql",
    // 32
    R"sql(
ALTER TABLE collections ADD COLUMN singleton INTEGER NOT NULL DEFAULT 0;
ALTER TABLE collections ADD COLUMN detail_page_id INTEGER NOT NULL DEFAULT 0;
ALTER TABLE collections ADD COLUMN detail_field TEXT NOT NULL DEFAULT '';
)sql",
    // 33
    R"sql(
ALTER TABLE files ADD COLUMN private INTEGER NOT NULL DEFAULT 0;
)sql",
    // 34: block trees
    R"sql(
ALTER TABLE snippets ADD COLUMN schema TEXT NOT NULL DEFAULT '';
ALTER TABLE pages ADD COLUMN blocks TEXT NOT NULL DEFAULT '';
CREATE TABLE global_blocks (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  folder TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  blocks TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql",
    // 35: languages and translation groups (then backfillPageLang)
    R"sql(
ALTER TABLE pages ADD COLUMN lang TEXT NOT NULL DEFAULT '';
ALTER TABLE pages ADD COLUMN translation_group TEXT NOT NULL DEFAULT '';
ALTER TABLE collections ADD COLUMN lang TEXT NOT NULL DEFAULT '';
ALTER TABLE collection_items ADD COLUMN translation_group TEXT NOT NULL DEFAULT '';
CREATE INDEX pages_translation_group ON pages(translation_group);
CREATE INDEX items_translation_group ON collection_items(translation_group);
)sql",
    // 36: batch log
    R"sql(
CREATE TABLE batch_log (
  key TEXT PRIMARY KEY,
  request_hash TEXT NOT NULL,
  status INTEGER NOT NULL,
  response TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX batch_log_created ON batch_log(created_at);
)sql",
    // 37
    R"sql(
ALTER TABLE snippets ADD COLUMN page_layout TEXT NOT NULL DEFAULT '';
)sql",
    // 38
    R"sql(
ALTER TABLE not_found_log ADD COLUMN ignored INTEGER NOT NULL DEFAULT 0;
)sql",
    // 39
    R"sql(
ALTER TABLE pens ADD COLUMN resources TEXT NOT NULL DEFAULT '';
)sql",
    // 40: scheduled publishing
    R"sql(
ALTER TABLE pages ADD COLUMN publish_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN unpublish_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE collection_items ADD COLUMN publish_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE collection_items ADD COLUMN unpublish_at INTEGER NOT NULL DEFAULT 0;
)sql",
    // 41: site search
    R"sql(
CREATE TABLE search_docs (
  id INTEGER PRIMARY KEY,
  site_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  kind TEXT NOT NULL,
  page_id INTEGER NOT NULL DEFAULT 0,
  item_id INTEGER NOT NULL DEFAULT 0,
  collection TEXT NOT NULL DEFAULT '',
  lang TEXT NOT NULL DEFAULT '',
  section TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  facets TEXT NOT NULL DEFAULT ''
);
CREATE INDEX search_docs_site ON search_docs(site_id);
CREATE VIRTUAL TABLE search_fts USING fts5(title, body, tokenize = 'trigram remove_diacritics 1');
CREATE TABLE stats_search (
  day TEXT NOT NULL,
  root_id INTEGER NOT NULL,
  term TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 0,
  misses INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (day, root_id, term)
);
ALTER TABLE collections ADD COLUMN search_exclude INTEGER NOT NULL DEFAULT 0;
)sql",
    // 42
    R"sql(
ALTER TABLE collections ADD COLUMN feed TEXT NOT NULL DEFAULT '';
)sql",
    // 43: activity log
    R"sql(
CREATE TABLE activity_log (
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  author TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT '',
  object_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  collection TEXT NOT NULL DEFAULT '',
  site_id INTEGER NOT NULL DEFAULT 0,
  count INTEGER NOT NULL DEFAULT 1,
  details TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT '',
  country TEXT NOT NULL DEFAULT '',
  agent TEXT NOT NULL DEFAULT ''
);
CREATE INDEX activity_log_at ON activity_log(at);
CREATE INDEX activity_log_obj ON activity_log(author, kind, object_id);
)sql",
    // 44: trash
    R"sql(
CREATE TABLE trash (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  object_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  collection TEXT NOT NULL DEFAULT '',
  author TEXT NOT NULL DEFAULT '',
  deleted_at INTEGER NOT NULL,
  info TEXT NOT NULL DEFAULT '',
  media TEXT NOT NULL DEFAULT '',
  data TEXT NOT NULL DEFAULT ''
);
CREATE INDEX trash_deleted ON trash(deleted_at);
)sql",
    // 45: e-mail addresses and single sign-on
    R"sql(
ALTER TABLE users ADD COLUMN email TEXT NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN sso_only INTEGER NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX users_email ON users(lower(email)) WHERE email <> '';
CREATE TABLE user_identities (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  subject TEXT NOT NULL,
  email TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_login_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE (provider, subject),
  UNIQUE (user_id, provider)
);
ALTER TABLE sessions ADD COLUMN sso_provider TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN sso_subject TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN sso_sid TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN sso_refresh TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN sso_id_token TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN sso_checked_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX sessions_sso ON sessions(sso_provider, sso_subject) WHERE sso_provider <> '';
)sql",
    // 46: identities keyed by provider, issuer and subject
    R"sql(
CREATE TABLE user_identities_new (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  issuer TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL,
  email TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_login_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE (provider, issuer, subject),
  UNIQUE (user_id, provider)
);
INSERT INTO user_identities_new (id, user_id, provider, issuer, subject, email, created_at, last_login_at)
  SELECT id, user_id, provider, '', subject, email, created_at, last_login_at FROM user_identities;
DROP TABLE user_identities;
ALTER TABLE user_identities_new RENAME TO user_identities;
)sql",
    // 47: the batch log's size, kept by triggers so that capping it needs no scan
    R"sql(
CREATE TABLE batch_log_size (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  entries INTEGER NOT NULL,
  bytes INTEGER NOT NULL
);
INSERT INTO batch_log_size (id, entries, bytes)
  SELECT 1, COUNT(*), COALESCE(SUM(length(CAST(key AS BLOB)) + length(CAST(request_hash AS BLOB)) +
                                   length(CAST(response AS BLOB))), 0)
  FROM batch_log;
CREATE TRIGGER batch_log_added AFTER INSERT ON batch_log BEGIN
  UPDATE batch_log_size SET entries = entries + 1,
    bytes = bytes + length(CAST(NEW.key AS BLOB)) + length(CAST(NEW.request_hash AS BLOB)) +
            length(CAST(NEW.response AS BLOB))
  WHERE id = 1;
END;
CREATE TRIGGER batch_log_removed AFTER DELETE ON batch_log BEGIN
  UPDATE batch_log_size SET entries = entries - 1,
    bytes = bytes - length(CAST(OLD.key AS BLOB)) - length(CAST(OLD.request_hash AS BLOB)) -
            length(CAST(OLD.response AS BLOB))
  WHERE id = 1;
END;
CREATE TRIGGER batch_log_changed AFTER UPDATE ON batch_log BEGIN
  UPDATE batch_log_size SET
    bytes = bytes + length(CAST(NEW.key AS BLOB)) + length(CAST(NEW.request_hash AS BLOB)) +
            length(CAST(NEW.response AS BLOB)) - length(CAST(OLD.key AS BLOB)) -
            length(CAST(OLD.request_hash AS BLOB)) - length(CAST(OLD.response AS BLOB))
  WHERE id = 1;
END;
)sql",
    // 48: the full-text rows tokenized again, now folded one code point to one
    R"sql(
INSERT INTO search_fts (search_fts) VALUES ('rebuild');
)sql",
    // 49: ids that references and URLs name are never given twice. Each table
    // is rebuilt with AUTOINCREMENT, columns and rows (ids included) copied
    // unchanged, its indexes made again. The runner turns foreign keys off
    // for it: dropping a parent table with them on would delete its
    // children. The counters start above the ids still held by the trash,
    // so a deleted newest object comes back under its own id. Pages also
    // get an index of (parent, slug): finding a child by its slug scanned
    // every sibling, so an import or a path lookup among a thousand
    // siblings did a thousand row reads per page.
    R"sql(
CREATE TABLE pages_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent_id INTEGER REFERENCES pages(id) ON DELETE CASCADE,
  slug TEXT NOT NULL,
  title TEXT NOT NULL,
  html TEXT NOT NULL DEFAULT '',
  head TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  published INTEGER NOT NULL DEFAULT 0,
  catch_all INTEGER NOT NULL DEFAULT 0,
  sort INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  html_attrs TEXT NOT NULL DEFAULT '',
  body_attrs TEXT NOT NULL DEFAULT '',
  meta_title TEXT NOT NULL DEFAULT '',
  no_cache INTEGER NOT NULL DEFAULT 0,
  source_url TEXT NOT NULL DEFAULT '',
  source_hash TEXT NOT NULL DEFAULT '',
  imported_hash TEXT NOT NULL DEFAULT '',
  import_root INTEGER NOT NULL DEFAULT 0,
  sitemap_exclude INTEGER NOT NULL DEFAULT 0,
  domains TEXT NOT NULL DEFAULT '',
  default_site INTEGER NOT NULL DEFAULT 0,
  noindex INTEGER NOT NULL DEFAULT 0,
  nofollow INTEGER NOT NULL DEFAULT 0,
  notfound_page_id INTEGER NOT NULL DEFAULT 0,
  favicon_file_id INTEGER NOT NULL DEFAULT 0,
  robots_txt TEXT NOT NULL DEFAULT '',
  og_image_file_id INTEGER NOT NULL DEFAULT 0,
  hide_in_nav INTEGER NOT NULL DEFAULT 0,
  sitemap_source TEXT NOT NULL DEFAULT '',
  blocks TEXT NOT NULL DEFAULT '',
  lang TEXT NOT NULL DEFAULT '',
  translation_group TEXT NOT NULL DEFAULT '',
  publish_at INTEGER NOT NULL DEFAULT 0,
  unpublish_at INTEGER NOT NULL DEFAULT 0
);
INSERT INTO pages_new (id, parent_id, slug, title, html, head, description, published, catch_all, sort,
  created_at, updated_at, html_attrs, body_attrs, meta_title, no_cache, source_url, source_hash, imported_hash,
  import_root, sitemap_exclude, domains, default_site, noindex, nofollow, notfound_page_id, favicon_file_id,
  robots_txt, og_image_file_id, hide_in_nav, sitemap_source, blocks, lang, translation_group, publish_at,
  unpublish_at)
  SELECT id, parent_id, slug, title, html, head, description, published, catch_all, sort,
  created_at, updated_at, html_attrs, body_attrs, meta_title, no_cache, source_url, source_hash, imported_hash,
  import_root, sitemap_exclude, domains, default_site, noindex, nofollow, notfound_page_id, favicon_file_id,
  robots_txt, og_image_file_id, hide_in_nav, sitemap_source, blocks, lang, translation_group, publish_at,
  unpublish_at FROM pages;
DROP TABLE pages;
ALTER TABLE pages_new RENAME TO pages;
CREATE INDEX pages_parent ON pages(parent_id, sort);
CREATE INDEX pages_source ON pages(source_url);
CREATE INDEX pages_translation_group ON pages(translation_group);
CREATE INDEX pages_parent_slug ON pages(parent_id, slug);

CREATE TABLE assets_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('css','js')),
  content TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  source_url TEXT NOT NULL DEFAULT '',
  source_hash TEXT NOT NULL DEFAULT '',
  imported_hash TEXT NOT NULL DEFAULT '',
  folder TEXT NOT NULL DEFAULT ''
);
INSERT INTO assets_new (id, name, kind, content, created_at, updated_at, source_url, source_hash, imported_hash,
  folder)
  SELECT id, name, kind, content, created_at, updated_at, source_url, source_hash, imported_hash, folder
  FROM assets;
DROP TABLE assets;
ALTER TABLE assets_new RENAME TO assets;
CREATE INDEX assets_source ON assets(source_url);

CREATE TABLE snippets_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  folder TEXT NOT NULL DEFAULT '',
  schema TEXT NOT NULL DEFAULT '',
  page_layout TEXT NOT NULL DEFAULT ''
);
INSERT INTO snippets_new (id, name, description, content, created_at, updated_at, folder, schema, page_layout)
  SELECT id, name, description, content, created_at, updated_at, folder, schema, page_layout FROM snippets;
DROP TABLE snippets;
ALTER TABLE snippets_new RENAME TO snippets;

CREATE TABLE files_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  folder_id INTEGER REFERENCES folders(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  alt TEXT NOT NULL DEFAULT '',
  variants TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  source_url TEXT NOT NULL DEFAULT '',
  source_hash TEXT NOT NULL DEFAULT '',
  source_etag TEXT NOT NULL DEFAULT '',
  private INTEGER NOT NULL DEFAULT 0
);
INSERT INTO files_new (id, folder_id, name, path, mime, size, width, height, alt, variants, created_at,
  source_url, source_hash, source_etag, private)
  SELECT id, folder_id, name, path, mime, size, width, height, alt, variants, created_at,
  source_url, source_hash, source_etag, private FROM files;
DROP TABLE files;
ALTER TABLE files_new RENAME TO files;
CREATE INDEX files_source ON files(source_url);

CREATE TABLE collection_items_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  data TEXT NOT NULL DEFAULT '{}',
  sort INTEGER NOT NULL DEFAULT 0,
  published INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  translation_group TEXT NOT NULL DEFAULT '',
  publish_at INTEGER NOT NULL DEFAULT 0,
  unpublish_at INTEGER NOT NULL DEFAULT 0
);
INSERT INTO collection_items_new (id, collection_id, data, sort, published, created_at, updated_at,
  translation_group, publish_at, unpublish_at)
  SELECT id, collection_id, data, sort, published, created_at, updated_at,
  translation_group, publish_at, unpublish_at FROM collection_items;
DROP TABLE collection_items;
ALTER TABLE collection_items_new RENAME TO collection_items;
CREATE INDEX items_collection ON collection_items(collection_id, sort);
CREATE INDEX items_translation_group ON collection_items(translation_group);

CREATE TABLE global_blocks_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  folder TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  blocks TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
INSERT INTO global_blocks_new (id, name, folder, description, blocks, created_at, updated_at)
  SELECT id, name, folder, description, blocks, created_at, updated_at FROM global_blocks;
DROP TABLE global_blocks;
ALTER TABLE global_blocks_new RENAME TO global_blocks;

DELETE FROM sqlite_sequence WHERE name IN ('pages', 'assets', 'snippets', 'files', 'collection_items', 'global_blocks');
INSERT INTO sqlite_sequence (name, seq)
  SELECT t.name, MAX(t.top, COALESCE((SELECT MAX(CAST(object_id AS INTEGER)) FROM trash WHERE kind = t.kind), 0))
  FROM (SELECT 'pages' AS name, 'page' AS kind, (SELECT COALESCE(MAX(id), 0) FROM pages) AS top
        UNION ALL SELECT 'assets', 'asset', (SELECT COALESCE(MAX(id), 0) FROM assets)
        UNION ALL SELECT 'snippets', 'snippet', (SELECT COALESCE(MAX(id), 0) FROM snippets)
        UNION ALL SELECT 'files', 'file', (SELECT COALESCE(MAX(id), 0) FROM files)
        UNION ALL SELECT 'collection_items', 'item', (SELECT COALESCE(MAX(id), 0) FROM collection_items)
        UNION ALL SELECT 'global_blocks', 'global_block', (SELECT COALESCE(MAX(id), 0) FROM global_blocks)) AS t;
)sql",
    // 50: the full-text rows tokenized again, now without the windows that
    // hold white space (one separator token stands for each run of it)
    R"sql(
INSERT INTO search_fts (search_fts) VALUES ('rebuild');
)sql",
    // 51: the full-text rows tokenized again, each window's token now ending
    // in its tag byte
    R"sql(
INSERT INTO search_fts (search_fts) VALUES ('rebuild');
)sql",
    // 52: which tokenizer wrote the full-text index. This program sets it
    // after each of its own writes; the triggers clear it on any write, so a
    // write by another build (an older release after a rollback) leaves it
    // cleared and the next start tokenizes the index again. It starts
    // cleared: an index at version 51 may already hold such writes.
    R"sql(
CREATE TABLE search_index_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  tokenizer INTEGER NOT NULL
);
INSERT INTO search_index_state (id, tokenizer) VALUES (1, 0);
CREATE TRIGGER search_docs_added AFTER INSERT ON search_docs BEGIN
  UPDATE search_index_state SET tokenizer = 0 WHERE id = 1;
END;
CREATE TRIGGER search_docs_changed AFTER UPDATE ON search_docs BEGIN
  UPDATE search_index_state SET tokenizer = 0 WHERE id = 1;
END;
CREATE TRIGGER search_docs_removed AFTER DELETE ON search_docs BEGIN
  UPDATE search_index_state SET tokenizer = 0 WHERE id = 1;
END;
)sql",
    // 53: imported files looked up by the hash of their bytes, so that one
    // image under several addresses is stored once
    R"sql(
CREATE INDEX files_source_hash ON files(source_hash) WHERE source_hash <> '';
)sql",
    // 54: a collection's published entries paged and counted from an index
    // of their own, and the publishing scheduler's due entries found without
    // reading every entry (100,000 entries: 13 ms a count, 12 ms a tick)
    R"sql(
CREATE INDEX items_published ON collection_items(collection_id, published, sort);
CREATE INDEX items_publish_due ON collection_items(publish_at) WHERE publish_at > 0;
CREATE INDEX items_unpublish_due ON collection_items(unpublish_at) WHERE unpublish_at > 0;
)sql",
    // 55: each collection's entry count kept beside it by triggers, in the
    // transaction of every entry write, whoever writes (a count read 100,000
    // index entries on each read of the collection); the hook then makes the
    // index of each queryable schema field. A migration that makes
    // collection_items anew must make these triggers again.
    R"sql(
CREATE TABLE collection_item_counts (
  collection_id INTEGER PRIMARY KEY,
  n INTEGER NOT NULL
);
INSERT INTO collection_item_counts (collection_id, n)
  SELECT collection_id, COUNT(*) FROM collection_items GROUP BY collection_id;
CREATE TRIGGER collection_items_counted AFTER INSERT ON collection_items BEGIN
  INSERT INTO collection_item_counts (collection_id, n) VALUES (NEW.collection_id, 1)
    ON CONFLICT (collection_id) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER collection_items_uncounted AFTER DELETE ON collection_items BEGIN
  UPDATE collection_item_counts SET n = n - 1 WHERE collection_id = OLD.collection_id;
END;
CREATE TRIGGER collection_items_moved AFTER UPDATE OF collection_id ON collection_items
  WHEN NEW.collection_id IS NOT OLD.collection_id BEGIN
  UPDATE collection_item_counts SET n = n - 1 WHERE collection_id = OLD.collection_id;
  INSERT INTO collection_item_counts (collection_id, n) VALUES (NEW.collection_id, 1)
    ON CONFLICT (collection_id) DO UPDATE SET n = n + 1;
END;
)sql",
};

// Fills pages.lang from a lang attribute in html_attrs.
Result<void> backfillPageLang(const Querier& tx) {
  // The changes are gathered first and written once the query has ended. SQLite leaves it
  // undefined whether a running SELECT sees rows changed under it, so an UPDATE of pages from
  // inside the row callback could disturb the scan. The list owns its strings and holds only pages
  // that get a language.
  std::vector<std::pair<int64_t, std::string>> updates;
  // The SQL names only id, html_attrs and lang, which exist at this point of the list. The hook
  // runs in the middle of an upgrade: columns of later migrations, such as publish_at from
  // migration 40, are not there yet, so a query over all columns a page has at the end of the list
  // would fail here. LIKE ignores ASCII case, so `LANG=` is found too. It is a coarse filter that
  // also lets `data-lang` and `xml:lang` through; the callback sorts those out.
  auto r = tx.Query("SELECT id, html_attrs FROM pages WHERE html_attrs LIKE '%lang%'", {},
                    [&](const Row& row) {
                      // The result is in canonical form: `lang="de_AT" dir="ltr"` gives `de-at`,
                      // while `data-lang="de"` gives an empty text. The view of the row is used
                      // only inside the callback; the returned string is a copy.
                      std::string lang = LangFromAttrs(row.TextView(1));
                      // Pages without a usable tag are left out and keep the empty default the
                      // column was just added with, which LangRoot treats as "look at the parent".
                      if (!lang.empty()) updates.emplace_back(row.Int(0), std::move(lang));
                    });
  // An error here fails the whole migration, so the new columns are not stored without their
  // languages.
  if (!r) return r;
  // These writes run in the migration's unit, together with the ALTER TABLE that made the column.
  // html_attrs is left as it was, so a run repeated after a failure finds the same input again.
  for (const auto& [id, lang] : updates) {
    // Only lang is set. updated_at stays, so the upgrade does not make the pages look edited.
    if (auto u = tx.Exec("UPDATE pages SET lang = ? WHERE id = ?", {lang, id}); !u) return Fail(u.error());
  }
  return {};
}

// Migrations that make a table anew and copy its rows over: a backup is
// written before the first of them runs on an existing database.
bool rebuildsTables(size_t i) { return kMigrations[i].find("RENAME TO") != std::string_view::npos; }

// Migrations that rebuild a table other tables reference: they run with
// foreign keys off (a pragma that only takes effect outside a transaction).
bool withoutForeignKeys(size_t i) { return i == 48; }

using Hook = Result<void> (*)(const Querier&);

// Position in the list (0-based) -> hook run inside that migration's unit.
Hook migrationHook(size_t i) {
  // Position 34 is migration 35, whose script adds pages.lang, the column this hook fills. The
  // positions are plain numbers, so they stay right only while new migrations are added at the
  // end; one put in between would move the hooks to the wrong scripts.
  if (i == 34) return &backfillPageLang;
  // Position 54 is migration 55. Which indexes are needed depends on the collection schemas stored
  // in each database, so a fixed SQL text cannot make them. On a new database no collection exists
  // yet when this runs.
  if (i == 54) return &lib::syncFieldIndexes;
  // Null means that the script is the whole migration.
  return nullptr;
}

// Migration i + 1 and its version update in one unit.
Result<void> migrateOne(Store& st, int64_t i) {
  // Script, hook and version update share this one unit. SQLite's CREATE, ALTER and DROP TABLE are
  // transactional like row writes, so a stop at any point leaves the database at version i with no
  // part of migration i + 1 in it. Every early return below leaves before Commit, so nothing of a
  // failed migration is kept.
  auto t = begin(st);
  if (!t) return Fail(t.error());
  // The hook gets this querier as its only argument, which keeps its reads and writes inside the
  // unit: it sees the tables as the script has just left them, though they are not committed yet.
  auto tq = (*t)->Q();
  // Counted from 1 like the comments in the list, so a failure at position 48 is reported as
  // migration 49.
  std::string label = "migration " + std::to_string(i + 1);
  // The script comes before the hook because the hook relies on what it makes: backfillPageLang
  // would fail without the lang column.
  if (auto e = tq.ExecScript(kMigrations[static_cast<size_t>(i)]); !e) return Fail(e.error().Wrap(label));
  // Hooks do what a fixed SQL text cannot, such as reading a language out of an attribute text
  // with a regular expression.
  if (Hook h = migrationHook(static_cast<size_t>(i))) {
    // Script and hook errors carry the same label: either one undoes the migration as a whole.
    if (auto e = h(tq); !e) return Fail(e.error().Wrap(label));
  }
  // The new version is the number of migrations applied, so i + 1 is also the position to go on
  // from. There is no WHERE because the table holds a single row, which migrate() has made sure
  // of. Stored in a transaction of its own, the version could be lost by a stop in between; the
  // next start would then run the script again and fail, since its CREATE TABLE or ADD COLUMN
  // would meet what is already there.
  if (auto e = tq.Exec("UPDATE schema_version SET version = ?", {i + 1}); !e) return Fail(e.error());
  // A commit can still fail, for example on a full disk. Its result is the migration's result, so
  // that the caller does not go on to a script that builds on tables which were never stored.
  return (*t)->Commit();
}

}  // namespace

// Entry i is the text of migration i + 1. The span views a constant array and stays valid for the
// life of the program. It holds the SQL only: the hooks, the foreign key switch around migration
// 49 and the version updates belong to migrate(), so running these texts alone does not do
// everything an upgrade does.
std::span<const std::string_view> MigrationTexts() { return kMigrations; }

Result<void> migrate(Store& st) {
  auto q = db(st);
  // The version table is not part of the list because it has to be readable before the first
  // migration is chosen. IF NOT EXISTS makes the statement do nothing on every later start.
  if (auto r = q.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"); !r) {
    return Fail(r.error());
  }
  // Stays 0 when the table has no row, which is the state of a new database.
  int64_t version = 0;
  // Without a row the callback is not run and the result is ErrNoRows, which is told apart from
  // real failures below.
  auto r = q.QueryRow("SELECT version FROM schema_version", {}, [&](const Row& row) { version = row.Int(0); });
  if (!r) {
    // Only a missing row means a new database. Any other error, such as a locked or damaged file,
    // must not pass for version 0: migration 1 would then run against tables that may already
    // exist.
    if (!r.error().Is(ErrNoRows)) return r;
    // The row has to be there before the first migration, because migrateOne stores the version
    // with an UPDATE. On an empty table that would change nothing and report no error, and the
    // next start would begin at migration 1 again. A stop between making the table and this insert
    // does no harm: the next start finds the table empty and comes here again.
    if (auto ins = q.Exec("INSERT INTO schema_version (version) VALUES (0)"); !ins) return Fail(ins.error());
  }
  // Also true for a database that a newer build has taken to a higher version: it is opened as it
  // is, without an error and without a way back, since migrations only go forward.
  if (version >= kSchemaVersion) return {};
  // `version` keeps the value from the start and does not follow the loops, so a new database
  // stays unlogged through all its steps. A first setup that was interrupted after some migrations
  // has a version above 0 and counts as an existing database on the next start.
  if (version > 0) {  // a new database is made by the same steps, unlogged
    log::Printf("migrate: schema version {} to {}", version, kSchemaVersion);
    // Looks through the pending migrations before any of them runs, so the backup shows the
    // database exactly at its stored version. From version 10 the first pending rebuild is
    // migration 46, and the backup is written before migration 11, not between 45 and 46. From
    // version 49 on the list has no rebuild left and no backup is made.
    for (int64_t i = version; i < kSchemaVersion; ++i) {
      // BeforeRebuild may be unset. The loop then ends without having done anything, and the
      // migrations run without a backup.
      if (!rebuildsTables(static_cast<size_t>(i)) || !st.GetOptions().BeforeRebuild) continue;
      // Names the migration that calls for the backup; the ones before it in the list may be
      // pending as well and run after the backup too.
      log::Printf("migrate: migration {} rebuilds tables, writing a backup first", i + 1);
      // The callback gets the version the database has now and the one it is to reach, not the
      // number of the rebuilding migration. No unit of this function is open at this point, and
      // the only writes so far are those to the version table.
      if (auto b = st.GetOptions().BeforeRebuild(st, static_cast<int>(version), kSchemaVersion); !b) {
        // Without its backup the upgrade does not start. The database is still at its old version,
        // so the next start looks for the rebuild and tries the backup again.
        return Fail(b.error().Wrap("backup before migration " + std::to_string(i + 1)));
      }
      // One backup serves the whole run because it is written ahead of everything: from version 5,
      // migrations 7, 46 and 49 all share it.
      break;
    }
  }
  // The order matters, as later scripts name what earlier ones made: migration 49 copies
  // html_attrs from migration 2 and publish_at from migration 40. With a transaction for each, a
  // failure in a late migration does not undo the ones before it.
  for (int64_t i = version; i < kSchemaVersion; ++i) {
    const int64_t started = NowUnixMilli();
    // True for migration 49 alone. It drops pages, which page_assets, redirects and others
    // reference with ON DELETE CASCADE. Migrations 7 and 46 also make tables anew, but nothing in
    // the list references import_profiles or user_identities, so they run with foreign keys on. A
    // new migration that rebuilds a referenced table has to be added to withoutForeignKeys.
    const bool fkOff = withoutForeignKeys(static_cast<size_t>(i));
    if (fkOff)
      if (auto e = q.Exec("PRAGMA foreign_keys = OFF"); !e) return Fail(e.error());
    // The result is kept instead of being returned at once, so that foreign keys are turned on
    // again after a failed migration too.
    auto r = migrateOne(st, i);
    if (fkOff)
      if (auto e = q.Exec("PRAGMA foreign_keys = ON"); !e && r) return Fail(e.error());
    // Stops at the first failure, because the next script would expect the tables this one was to
    // make. The stored version still names the last migration that was committed.
    if (!r) return r;
    // Tests the version at the start and not i, so making a new database does not write a line for
    // each migration.
    if (version > 0) log::Printf("migrate: migration {} applied ({} ms)", i + 1, NowUnixMilli() - started);
  }
  // Reached only when every pending migration is committed, so the stored version is now
  // kSchemaVersion.
  return {};
}

}  // namespace kr::store
