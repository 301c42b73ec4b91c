# The fuzz build (TT_FUZZ, configured by scripts/fuzz alone): every target compiled with clang's
# coverage for libFuzzer and its address and undefined-behaviour sanitizers, so that the readers
# the fuzz targets link are guided by what they reach. GCC has no libFuzzer coverage, so the
# normal builds and CI never need clang.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TT_FUZZ needs clang with libFuzzer (scripts/fuzz configures it)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
  -gline-tables-only)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers std::expected only to compilers that announce C++20 concepts in full, which
# clang before 19 does not though it compiles the header.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()
