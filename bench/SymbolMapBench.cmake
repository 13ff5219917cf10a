# The peer reads the same program's DWARF through libdw; our side reads the
# compact map the build appends to the benchmark program.
find_library(LIBDW_LIBRARY dw REQUIRED)
set(extra_deps ${LIBDW_LIBRARY})
cmake_language(DEFER CALL tabrix_symbol_map bench_SymbolMapBench)
