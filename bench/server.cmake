pkg_check_modules(CURL_B REQUIRED IMPORTED_TARGET libcurl)
kr_bench(server DEPS kr_server kr_http PkgConfig::CURL_B)
