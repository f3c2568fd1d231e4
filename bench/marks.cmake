kr_bench(marks DEPS kr_render PkgConfig::GUMBO)
