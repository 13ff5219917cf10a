find_package(OpenSSL REQUIRED COMPONENTS Crypto)
set(extra_deps OpenSSL::Crypto)
