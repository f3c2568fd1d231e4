kr_bench(push_export DEPS kr_bundle kr_storage kr_store)
