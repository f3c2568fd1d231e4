kr_bench(store_content DEPS kr_store)
