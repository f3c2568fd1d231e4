kr_bench(server DEPS kr_server kr_http PkgConfig::CURL)
