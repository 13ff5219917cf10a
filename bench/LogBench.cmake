find_package(spdlog REQUIRED)
set(extra_deps spdlog::spdlog)
