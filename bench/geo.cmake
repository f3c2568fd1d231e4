kr_bench(geo DEPS kr_geo)
