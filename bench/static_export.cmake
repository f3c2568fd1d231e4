kr_bench(static_export DEPS kr_server kr_exports kr_media kr_secrets kr_storage kr_store kr_http)
