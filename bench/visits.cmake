kr_bench(visits DEPS kr_stats kr_store kr_http)
