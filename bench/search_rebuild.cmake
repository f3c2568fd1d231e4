kr_bench(search_rebuild DEPS kr_search kr_server kr_media kr_secrets kr_storage kr_store kr_http PkgConfig::CURL PkgConfig::SQLITE3)
