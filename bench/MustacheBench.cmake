find_package(mstch REQUIRED)
set(extra_deps mstch::mstch)
