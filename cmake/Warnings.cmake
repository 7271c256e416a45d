# One warning list and the floating-point rules for every target of the project.
# Results of the engine must not depend on the build machine: no -march=native,
# no -ffast-math, and no contraction of a*b+c into fused multiply-adds.
add_library(vandrelume_options INTERFACE)
target_compile_options(vandrelume_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
  -ffp-contract=off -fno-fast-math)

if(VANDRELUME_SANITIZE STREQUAL "address")
  target_compile_options(vandrelume_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vandrelume_options INTERFACE -fsanitize=address,undefined)
elseif(VANDRELUME_SANITIZE STREQUAL "thread")
  target_compile_options(vandrelume_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vandrelume_options INTERFACE -fsanitize=thread)
elseif(NOT VANDRELUME_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VANDRELUME_SANITIZE must be address, thread or empty")
endif()

# vandrelume_test(<name> <library> <sources...>): one GoogleTest program registered with CTest.
function(vandrelume_test name lib)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ${lib} GTest::gtest GTest::gtest_main GTest::gmock vandrelume_options)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
