# Shared build helpers: the warning set, libraries, tests, benchmarks and protobuf.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)

add_library(tw_warnings INTERFACE)
target_compile_options(tw_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wformat=2 -Wimplicit-fallthrough)
if(TILLWORK_WERROR)
  target_compile_options(tw_warnings INTERFACE -Werror)
endif()

set(TW_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${TW_GEN_DIR})

# Sources that do not exist yet (a folder being written) are left out with a
# warning, so one unfinished folder does not stop everyone's configure; the test
# script turns this into an error.
option(TILLWORK_STRICT_SOURCES "Fail on missing source files" OFF)
function(tw_existing_sources out)
  set(found)
  foreach(src IN LISTS ARGN)
    if(IS_ABSOLUTE ${src})
      set(abs ${src})
    else()
      set(abs ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(EXISTS ${abs} OR abs MATCHES "^${CMAKE_BINARY_DIR}")
      list(APPEND found ${src})
    elseif(TILLWORK_STRICT_SOURCES)
      message(FATAL_ERROR "missing source ${abs}")
    else()
      message(WARNING "missing source ${abs}: left out")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# tw_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(tw_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  tw_existing_sources(ARG_SOURCES ${ARG_SOURCES})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${TW_GEN_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE tw_warnings ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${TW_GEN_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tw_test(<name> SOURCES ... [DEPS ...]): a GoogleTest binary registered with ctest,
# one ctest entry per test case so ctest -j spreads them.
function(tw_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  tw_existing_sources(ARG_SOURCES ${ARG_SOURCES})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main tw_warnings)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# tw_benchmark(<name> SOURCES ... [DEPS ...])
function(tw_benchmark name)
  if(NOT TILLWORK_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  tw_existing_sources(ARG_SOURCES ${ARG_SOURCES})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name}_ ${ARG_SOURCES})
  set_target_properties(${name}_ PROPERTIES OUTPUT_NAME ${name})
  target_link_libraries(${name}_ PRIVATE ${ARG_DEPS} benchmark::benchmark tw_warnings)
endfunction()

# tw_proto_library(<name> PROTOS a.proto ... [DEPS ...]): protoc at build time; the
# generated headers are included by their path from the repository root, e.g.
# "tillkit/protocol/pay.pb.h".
function(tw_proto_library name)
  cmake_parse_arguments(ARG "" "" "PROTOS;DEPS" ${ARGN})
  find_package(Protobuf REQUIRED)
  set(srcs)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    get_filename_component(rel_dir ${rel} DIRECTORY)
    get_filename_component(stem ${rel} NAME_WE)
    set(out_cc ${TW_GEN_DIR}/${rel_dir}/${stem}.pb.cc)
    set(out_h ${TW_GEN_DIR}/${rel_dir}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${out_cc} ${out_h}
      COMMAND protobuf::protoc --proto_path=${CMAKE_SOURCE_DIR} --cpp_out=${TW_GEN_DIR} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND srcs ${out_cc})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${TW_GEN_DIR} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
endfunction()
