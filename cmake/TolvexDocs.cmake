# The API reference: `docs` runs Doxygen over include/tolvex/ into BUILD/docs/html/ and fails on
# any warning, an undocumented public declaration among them (BUILD/docs/warnings.txt lists
# them). Added only when Doxygen is installed (Debian's package doxygen).
include_guard(GLOBAL)
find_package(Doxygen)
if(NOT DOXYGEN_FOUND)
  return()
endif()
set(TOLVEX_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Doxyfile.in ${TOLVEX_DOCS_DIR}/Doxyfile @ONLY)
file(GLOB_RECURSE tolvex_docs_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/tolvex/*.h)
# The warnings go to a file, so that they are shown once, whether the run fails or not.
add_custom_command(OUTPUT ${TOLVEX_DOCS_DIR}/html/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TOLVEX_DOCS_DIR}/html
  COMMAND ${CMAKE_COMMAND} -E env sh -c
    "'${DOXYGEN_EXECUTABLE}' Doxyfile; status=$?; cat warnings.txt >&2; exit $status"
  WORKING_DIRECTORY ${TOLVEX_DOCS_DIR}
  DEPENDS ${tolvex_docs_headers} ${TOLVEX_DOCS_DIR}/Doxyfile ${CMAKE_CURRENT_LIST_DIR}/doxygen_filter.awk
  COMMENT "API reference (Doxygen): ${TOLVEX_DOCS_DIR}/html/index.html"
  VERBATIM)
add_custom_target(docs DEPENDS ${TOLVEX_DOCS_DIR}/html/index.html)
