# glint_fault_names_table(TARGET): the table of fault names (platform/machine/fault_names.cpp)
# is made from the sources at build time by scan_fault_sites.cmake, so that every call or
# allocation site that asks the fault plan can be planted by name, and nothing else can. The scan
# runs again whenever a scanned source changes (it rewrites the table only when the names
# change) and stops the build at a site whose name it cannot read.
set(GLINT_FAULT_SCAN_FOLDERS platform common feedback update service)

function(glint_fault_names_table target)
  set(scanned)
  foreach(folder ${GLINT_FAULT_SCAN_FOLDERS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp
         ${CMAKE_SOURCE_DIR}/${folder}/*.h)
    list(APPEND scanned ${found})
  endforeach()
  set(generated ${CMAKE_BINARY_DIR}/generated)
  set(table ${generated}/platform/machine/fault_names_table.inc)
  set(sites ${generated}/platform/machine/fault_sites.txt)
  set(script ${CMAKE_SOURCE_DIR}/cmake/scan_fault_sites.cmake)
  add_custom_command(
    OUTPUT ${table} ${sites}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DTABLE=${table} -DSITES=${sites}
            "-DFOLDERS=${GLINT_FAULT_SCAN_FOLDERS}" -P ${script}
    DEPENDS ${scanned} ${script}
    COMMENT "Collecting the fault sites"
    VERBATIM)
  target_sources(${target} PRIVATE ${table})
  # Only the file that includes the table sees the generated folder, so that the rest of the
  # target keeps its compile commands (and its cached objects).
  set_source_files_properties(${CMAKE_SOURCE_DIR}/platform/machine/fault_names.cpp
                              PROPERTIES INCLUDE_DIRECTORIES ${generated})
endfunction()
