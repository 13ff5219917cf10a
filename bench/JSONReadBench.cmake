set(extra_deps simdjson)
