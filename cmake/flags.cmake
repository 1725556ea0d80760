# Warnings, sanitizers and the build stamp shared by every target.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(OMBRIX_WERROR)
  add_compile_options(-Werror)
endif()

if(OMBRIX_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(OMBRIX_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(OMBRIX_SANITIZE STREQUAL "fuzz")
  # Everything is instrumented for coverage; only the fuzz targets link
  # libFuzzer's main (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT OMBRIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "OMBRIX_SANITIZE must be empty, asan, tsan or fuzz")
endif()
