kr_bench(collections DEPS kr_server kr_collections kr_media kr_secrets kr_storage kr_store kr_http PkgConfig::CURL)
