# Shared helpers for the project's CMake files.

# glint_library(NAME DIR... [LIBS ...]): a static library from every .cpp in the given folders
# (tests excluded), so that a new source file needs no edit here.
function(glint_library NAME)
  cmake_parse_arguments(L "" "" "DIRS;LIBS;PUBLIC_LIBS" ${ARGN})
  set(sources)
  foreach(dir ${L_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    # A layer with no sources yet still links what it names, so dependants configure.
    add_library(${NAME} INTERFACE)
    target_link_libraries(${NAME} INTERFACE ${L_LIBS} ${L_PUBLIC_LIBS})
    return()
  endif()
  add_library(${NAME} STATIC ${sources})
  target_link_libraries(${NAME} PRIVATE ${L_LIBS} PUBLIC ${L_PUBLIC_LIBS})
endfunction()

# glint_test(NAME DIRS ... [EXCLUDE FILE...] LIBS ...): one GoogleTest executable from every .cpp
# of the folders (but the file names given to EXCLUDE), registered with CTest test by test (as one
# test when cross-compiled: each run then starts the cross-compiling emulator). Tests that start
# programs find them through GLINT_BIN_DIR.
function(glint_test NAME)
  if(NOT GLINT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "DIRS;LIBS;DEPENDS;EXCLUDE" ${ARGN})
  set(sources)
  foreach(dir ${T_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(excluded ${T_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "/${excluded}$")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${NAME} ${sources})
  target_link_libraries(${NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT TARGET glint_testing)
    target_compile_definitions(${NAME} PRIVATE
        GLINT_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
        GLINT_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        GLINT_BUILD_DIR="${CMAKE_BINARY_DIR}")
  endif()
  # Programs that tests start; one that does not exist yet is simply not built first.
  foreach(dependency ${T_DEPENDS})
    if(TARGET ${dependency})
      add_dependencies(${NAME} ${dependency})
    endif()
  endforeach()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${NAME} COMMAND ${NAME})
    set_tests_properties(${NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  else()
    gtest_discover_tests(${NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# glint_fuzzer(NAME SOURCE LIBS ...): a libFuzzer target, built only in the fuzz preset.
function(glint_fuzzer NAME SOURCE)
  if(NOT GLINT_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${NAME} ${SOURCE})
  target_link_libraries(${NAME} PRIVATE ${F_LIBS})
  target_compile_options(${NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
endfunction()

# glint_benchmark(NAME SOURCES ... LIBS ...)
function(glint_benchmark NAME)
  if(NOT GLINT_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${NAME} ${B_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_compile_definitions(${NAME} PRIVATE
      GLINT_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
      GLINT_BUILD_DIR="${CMAKE_BINARY_DIR}")
  if(B_DEPENDS)
    add_dependencies(${NAME} ${B_DEPENDS})
  endif()
endfunction()

# glint_add_child_dirs(): add_subdirectory for every child folder that has a CMakeLists.txt, so
# that a new test area or tool is one new folder and no shared edit.
macro(glint_add_child_dirs)
  file(GLOB _glint_children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _glint_children)
  foreach(_glint_child ${_glint_children})
    if(IS_DIRECTORY ${_glint_child} AND EXISTS ${_glint_child}/CMakeLists.txt)
      add_subdirectory(${_glint_child})
    endif()
  endforeach()
endmacro()
