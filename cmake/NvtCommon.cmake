# Compiler settings shared by every target of the project, and the helper that
# registers a GoogleTest executable with CTest.

include(GoogleTest)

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

# nvt_apply_flags(target): the project's warnings, hardening and sanitizers.
function(nvt_apply_flags target)
    target_link_libraries(${target} PRIVATE nvt_build_flags)
endfunction()

find_package(GTest REQUIRED)

# nvt_add_test(name SOURCES ... LIBS ... [QT]): one test executable registered
# with CTest. QT tests get a QApplication from the shared main and run on the
# offscreen platform.
function(nvt_add_test name)
    cmake_parse_arguments(T "QT" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    nvt_apply_flags(${name})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    if(T_QT)
        target_link_libraries(${name} PRIVATE ${T_LIBS} nvt_qt_test_main GTest::gtest GTest::gmock)
        set(env QT_QPA_PLATFORM=offscreen ${T_ENVIRONMENT})
    else()
        target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
        set(env ${T_ENVIRONMENT})
    endif()
    # Nothing a test runs may touch the machine's real shared folders.
    list(APPEND env NORVANTA_COMMON_APPDATA=${CMAKE_BINARY_DIR}/test-appdata
         NVT_SOURCE_DIR=${PROJECT_SOURCE_DIR} NVT_BINARY_DIR=${CMAKE_BINARY_DIR}
         LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp
         UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
    # gtest_discover_tests flattens a list given as a test property, so the
    # environment reaches the tests (and their discovery) through env(1).
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${env}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# The fuzz build instruments every library for coverage; only the fuzz targets
# link libFuzzer's main.
if(NVT_FUZZ)
    target_compile_options(nvt_build_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()
