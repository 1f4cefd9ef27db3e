# Compiler settings shared by every target of the project.

add_library(nvt_build_flags INTERFACE)
target_compile_options(nvt_build_flags INTERFACE -Wall -Wextra)
if(NVT_WERROR)
    target_compile_options(nvt_build_flags INTERFACE -Werror)
endif()
if(NOT NVT_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_definitions(nvt_build_flags INTERFACE _FORTIFY_SOURCE=3)
endif()
target_compile_definitions(nvt_build_flags INTERFACE _GLIBCXX_ASSERTIONS)
if(NVT_SANITIZE)
    target_compile_options(nvt_build_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                     -fno-sanitize-recover=undefined)
    target_link_options(nvt_build_flags INTERFACE -fsanitize=address,undefined)
endif()
if(NVT_TSAN)
    target_compile_options(nvt_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(nvt_build_flags INTERFACE -fsanitize=thread)
endif()

# nvt_apply_flags(target): the project's warnings, hardening and sanitizers.
function(nvt_apply_flags target)
    target_link_libraries(${target} PRIVATE nvt_build_flags)
endfunction()

# The fuzz build instruments every library for coverage; only the fuzz targets
# link libFuzzer's main.
if(NVT_FUZZ)
    target_compile_options(nvt_build_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()
