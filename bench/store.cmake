kr_bench(store DEPS kr_store)
