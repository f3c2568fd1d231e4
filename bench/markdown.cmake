kr_bench(markdown DEPS kr_render)
