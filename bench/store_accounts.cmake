kr_bench(store_accounts DEPS kr_store)
