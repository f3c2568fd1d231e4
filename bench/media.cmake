kr_bench(media DEPS kr_media kr_storage)
