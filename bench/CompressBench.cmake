find_package(ZLIB REQUIRED)
set(extra_deps lz4 ZLIB::ZLIB tabrix_compress)
