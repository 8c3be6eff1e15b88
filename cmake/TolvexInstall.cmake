# Install rules and package files of the library: the public headers, the library itself, a CMake
# package (tolvexConfig.cmake, its version file and the exported target tolvex::tolvex) and a
# pkg-config file; the programs go to bin/ when they are built. The components are the Debian
# packages of packaging/TolvexPackage.cmake: tolvex_runtime (the shared library),
# tolvex_development, tolvex_testing (the gmock double), tolvex_programs (the tool and the check)
# and tolvex_emulator.
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

# The public headers, relative to include/tolvex/: the only headers ever installed (with
# testing/mock_backend.h, installed below). A header added under include/tolvex/ belongs here too;
# the package test fails until it is listed.
set(TOLVEX_PUBLIC_HEADERS
  backend.h
  error.h
  file.h
  fileupload.h
  fileupload_list.h
  fileupload_params.h
  form_values.h
  log.h
  params.h
  tolvex.h
  transfer.h
  transport.h
  fileupload/client.h
)

set(TOLVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolvex)
set(TOLVEX_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

foreach(header IN LISTS TOLVEX_PUBLIC_HEADERS)
  cmake_path(GET header PARENT_PATH subdir)
  install(FILES ${PROJECT_SOURCE_DIR}/include/tolvex/${header}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvex/${subdir}
    COMPONENT tolvex_development)
endforeach()

# The test double, in a component of its own: only its users need GoogleMock.
install(FILES ${PROJECT_SOURCE_DIR}/include/tolvex/testing/mock_backend.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvex/testing
  COMPONENT tolvex_testing)
install(TARGETS tolvex_testing EXPORT tolvexTestingTargets COMPONENT tolvex_testing)
install(EXPORT tolvexTestingTargets
  NAMESPACE tolvex::
  DESTINATION ${TOLVEX_INSTALL_CMAKEDIR}
  COMPONENT tolvex_testing)

install(TARGETS tolvex EXPORT tolvexTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tolvex_development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tolvex_runtime
    NAMELINK_COMPONENT tolvex_development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tolvex_runtime)
install(EXPORT tolvexTargets
  NAMESPACE tolvex::
  DESTINATION ${TOLVEX_INSTALL_CMAKEDIR}
  COMPONENT tolvex_development)

# A static library passes its private dependencies on to whoever links it; a shared one has them
# linked in already. The package file and the pkg-config file say only what the build needs.
get_target_property(tolvex_type tolvex TYPE)
# The libraries behind the link interface, as plain flags: through Requires, `pkg-config --static`
# would also ask for every library that libcurl itself may be linked with statically.
set(TOLVEX_PC_DEPENDENCIES "-lcurl -lssl -lcrypto -lfmt -pthread")
if(tolvex_type STREQUAL "STATIC_LIBRARY")
  set(TOLVEX_STATIC TRUE)
  # libtolvex.a is all there is, so every link needs them.
  set(TOLVEX_PC_LIBS " ${TOLVEX_PC_DEPENDENCIES}")
  set(TOLVEX_PC_LIBS_PRIVATE "")
else()
  set(TOLVEX_STATIC FALSE)
  set(TOLVEX_PC_LIBS "")
  set(TOLVEX_PC_LIBS_PRIVATE "${TOLVEX_PC_DEPENDENCIES}")
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tolvexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolvexConfig.cmake
  INSTALL_DESTINATION ${TOLVEX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tolvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolvexConfig.cmake ${PROJECT_BINARY_DIR}/tolvexConfigVersion.cmake
  DESTINATION ${TOLVEX_INSTALL_CMAKEDIR}
  COMPONENT tolvex_development)

# The pkg-config file finds the prefix from where it lies, so an installed tree still works after
# `cmake --install --prefix` or a move.
if(IS_ABSOLUTE "${TOLVEX_INSTALL_PKGCONFIGDIR}")
  set(TOLVEX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH up /prefix/${TOLVEX_INSTALL_PKGCONFIGDIR} /prefix)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(TOLVEX_PC_PREFIX "\${pcfiledir}/${up}")
endif()
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(TOLVEX_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(TOLVEX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tolvex.pc.in ${PROJECT_BINARY_DIR}/tolvex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tolvex.pc
  DESTINATION ${TOLVEX_INSTALL_PKGCONFIGDIR}
  COMPONENT tolvex_development)

# The programs, when they are built: never their headers or helper libraries. Linked to a
# shared libtolvex outside the system's library folders, they find it beside them in the
# installed tree, wherever that is moved.
file(RELATIVE_PATH TOLVEX_BIN_TO_LIB
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set(TOLVEX_PROGRAM_RPATH "")
if(BUILD_SHARED_LIBS AND NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set(TOLVEX_PROGRAM_RPATH "$ORIGIN/${TOLVEX_BIN_TO_LIB}")
endif()
foreach(program IN ITEMS fileupload_test tolvex_cli tolvex-emulator)
  if(TARGET ${program})
    set(component tolvex_programs)
    if(program STREQUAL "tolvex-emulator")
      set(component tolvex_emulator)
    endif()
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "${TOLVEX_PROGRAM_RPATH}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  endif()
endforeach()
