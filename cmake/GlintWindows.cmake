# The Windows build (presets windows-x86 and windows-x64, cross-compiled with mingw-w64). On
# Windows the platform layer is the system itself: glint_platform names its import libraries, and
# platform/windows.h includes the system headers.

# The system libraries the product code calls; the CryptoAPI modules are loaded at run time.
add_library(glint_platform INTERFACE)
target_link_libraries(glint_platform INTERFACE advapi32 winhttp ole32 oleaut32 shell32 shlwapi rpcrt4
                      userenv user32 ws2_32 taskschd uuid)
# rand_s is declared only when _CRT_RAND_S is defined before the first C runtime header, so it is
# defined for every source file rather than in the one that calls it.
add_compile_definitions(_CRT_RAND_S NOMINMAX)

# GoogleTest from Debian's source package, built with the cross compiler for the AMF tests.
set(GLINT_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources for the Windows test build")
macro(glint_windows_gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # It defines the GTest:: names that find_package gives the Linux build.
  add_subdirectory(${GLINT_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endmacro()

# Debian's rapidxml is a header-only library in the build machine's own include folder, which the
# cross compiler must not search as a whole: a folder of the build tree names it alone.
find_path(GLINT_RAPIDXML_INCLUDE rapidxml/rapidxml.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/rapidxml-include)
file(CREATE_LINK ${GLINT_RAPIDXML_INCLUDE}/rapidxml ${CMAKE_BINARY_DIR}/rapidxml-include/rapidxml
     SYMBOLIC)
include_directories(SYSTEM ${CMAKE_BINARY_DIR}/rapidxml-include)

# glint_windows_program(TARGET DESCRIPTION): a program starts at wmain (its arguments in UTF-16),
# and carries the resources made at build time from resources/strings/TARGET.strings (its string
# tables), resources/manifests/TARGET.manifest, and the project version and DESCRIPTION (its
# version resource).
function(glint_windows_program TARGET DESCRIPTION)
  target_link_options(${TARGET} PRIVATE -municode)
  set(strings ${CMAKE_SOURCE_DIR}/resources/strings/${TARGET}.strings)
  set(manifest ${CMAKE_SOURCE_DIR}/resources/manifests/${TARGET}.manifest)
  set(script ${CMAKE_SOURCE_DIR}/resources/resource_script.cmake)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.rc)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=${TARGET} -DSTRINGS=${strings} -DMANIFEST=${manifest}
            "-DDESCRIPTION=${DESCRIPTION}" -DVERSION=${PROJECT_VERSION} -DOUTPUT=${output} -P ${script}
    DEPENDS ${strings} ${manifest} ${script}
    VERBATIM)
  target_sources(${TARGET} PRIVATE ${output})
  glint_windows_message_table(${TARGET})
endfunction()

# A program with resources/messages/TARGET.mc carries its event messages as a MESSAGETABLE
# resource compiled by windmc, which also writes the header of symbolic names that the program's
# reporting code includes as "messages/TARGET.h" (through glint_messages).
function(glint_windows_message_table TARGET)
  set(source ${CMAKE_SOURCE_DIR}/resources/messages/${TARGET}.mc)
  if(NOT EXISTS ${source})
    return()
  endif()
  find_program(GLINT_WINDMC NAMES ${GLINT_MINGW_TRIPLET}-windmc windmc REQUIRED)
  set(include_dir ${CMAKE_BINARY_DIR}/resources/messages/include/messages)
  set(rc_dir ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}-messages)
  add_custom_command(
    OUTPUT ${include_dir}/${TARGET}.h ${rc_dir}/${TARGET}.rc
    COMMAND ${CMAKE_COMMAND} -E make_directory ${include_dir} ${rc_dir}
    COMMAND ${GLINT_WINDMC} -U -h ${include_dir} -r ${rc_dir} ${source}
    DEPENDS ${source}
    VERBATIM)
  target_sources(${TARGET} PRIVATE ${include_dir}/${TARGET}.h ${rc_dir}/${TARGET}.rc)
  # The .rc names its .bin files without a folder: windres finds them through the include path.
  target_include_directories(${TARGET} PRIVATE ${CMAKE_BINARY_DIR}/resources/messages/include ${rc_dir})
endfunction()
