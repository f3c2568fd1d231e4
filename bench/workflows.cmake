kr_bench(workflows DEPS kr_workflows Boost::json)
