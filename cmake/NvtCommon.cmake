# SPDX-License-Identifier: MIT
# Compiler settings shared by every target of the project.

add_library(nvt_build_flags INTERFACE)
target_compile_options(nvt_build_flags INTERFACE -Wall -Wextra)
if(NVT_WERROR)
    target_compile_options(nvt_build_flags INTERFACE -Werror)
endif()
# Hardening: on by default; off by default when a packager hands over its own
# flags (dpkg-buildflags through debhelper, or CFLAGS/CXXFLAGS naming
# _FORTIFY_SOURCE), so the two sets never fight over the same macro.
set(nvtPackagerFlags "$ENV{CFLAGS} $ENV{CXXFLAGS} ${CMAKE_CXX_FLAGS}")
if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS} OR nvtPackagerFlags MATCHES "_FORTIFY_SOURCE")
    set(nvtHardeningDefault OFF)
else()
    set(nvtHardeningDefault ON)
endif()
option(NVT_HARDENING "Build with the project's hardening flags" ${nvtHardeningDefault})
if(NVT_HARDENING)
    if(NOT NVT_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
        target_compile_definitions(nvt_build_flags INTERFACE _FORTIFY_SOURCE=3)
    endif()
    target_compile_definitions(nvt_build_flags INTERFACE _GLIBCXX_ASSERTIONS)
    target_compile_options(nvt_build_flags INTERFACE -fstack-protector-strong -fstack-clash-protection
                                                     -fcf-protection)
    target_link_options(nvt_build_flags INTERFACE -Wl,-z,relro -Wl,-z,now)
endif()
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

# The project's version for --version, as one generated header (NvtVersion.h).
configure_file(${CMAKE_CURRENT_LIST_DIR}/NvtVersion.h.in ${PROJECT_BINARY_DIR}/generated/NvtVersion.h @ONLY)
add_library(nvt_version INTERFACE)
target_include_directories(nvt_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
