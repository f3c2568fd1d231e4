kr_bench(block_page DEPS kr_render kr_store)
