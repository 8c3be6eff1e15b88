# Debian packages of what the install rules install, one per thing a user installs:
#
#   libtolvex3       the shared library (component tolvex_runtime)
#   libtolvex-dev    headers, CMake package, pkg-config file (tolvex_development)
#   libtolvex-testing-dev  the gmock double and its target tolvex::testing (tolvex_testing)
#   tolvex           the command-line tool and the check executable (tolvex_programs)
#   tolvex-emulator  the emulator, with a systemd unit that is installed disabled (tolvex_emulator)
#
# Made by `cpack -G DEB` in a tree configured with -DBUILD_SHARED_LIBS=ON
# -DCMAKE_INSTALL_PREFIX=/usr; tests/package/deb_test does that and checks them with lintian.
include_guard(GLOBAL)

if(TARGET tolvex-emulator)
  # The unit starts the emulator from /usr/bin, so it is only of use in a /usr install.
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/tolvex-emulator.service
    DESTINATION lib/systemd/system COMPONENT tolvex_emulator)
endif()

set(TOLVEX_DEB_MAINTAINER "Tolvex C++ maintainers <tolvex-cpp@example.com>"
  CACHE STRING "The Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TOLVEX_DEB_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# The CPACK_COMPONENT_*_DEPENDS below become Depends on the same version of libtolvex3.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in each package's staging folder; the programs' libtolvex.so.3 lies in the
# library's, beside it. The dependency on libtolvex3 itself comes from the components' DEPENDS.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../tolvex_runtime/usr/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Debian's copyright file and changelog, which every package carries in /usr/share/doc/NAME/.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_docs.cmake)
set(CPACK_TOLVEX_COPYRIGHT ${CMAKE_CURRENT_LIST_DIR}/copyright)

set(CPACK_COMPONENTS_ALL tolvex_runtime tolvex_development tolvex_testing)
if(TARGET tolvex_cli OR TARGET fileupload_test)
  list(APPEND CPACK_COMPONENTS_ALL tolvex_programs)
endif()
if(TARGET tolvex-emulator)
  list(APPEND CPACK_COMPONENTS_ALL tolvex_emulator)
endif()

set(CPACK_DEBIAN_TOLVEX_RUNTIME_PACKAGE_NAME libtolvex${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_TOLVEX_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file, through which dpkg-shlibdeps turns a program's libtolvex.so.3 into a Depends
# on libtolvex3 of at least this version; only the runtime package holds a shared library. The
# ldconfig trigger refreshes the linker's cache after an install or a removal.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_TOLVEX_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/libtolvex/triggers)
set(CPACK_COMPONENT_TOLVEX_RUNTIME_DESCRIPTION
  "C++20 client library for the Tolvex file-upload API
Uploads files to the file-upload resource of the Tolvex payments API, and
fetches, lists and downloads them, with retries, idempotency keys and streamed
transfers.

This package holds the shared library.")

set(CPACK_DEBIAN_TOLVEX_DEVELOPMENT_PACKAGE_NAME libtolvex-dev)
set(CPACK_DEBIAN_TOLVEX_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_TOLVEX_DEVELOPMENT_DEPENDS tolvex_runtime)
set(CPACK_COMPONENT_TOLVEX_DEVELOPMENT_DESCRIPTION
  "C++20 client library for the Tolvex file-upload API (development files)
Uploads files to the file-upload resource of the Tolvex payments API, and
fetches, lists and downloads them, with retries, idempotency keys and streamed
transfers.

This package holds the headers, the CMake package (find_package(tolvex)) and
the pkg-config file.")

set(CPACK_DEBIAN_TOLVEX_TESTING_PACKAGE_NAME libtolvex-testing-dev)
set(CPACK_DEBIAN_TOLVEX_TESTING_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_TOLVEX_TESTING_DEPENDS tolvex_development)
# Headers only: GoogleMock is what its users build against.
set(CPACK_DEBIAN_TOLVEX_TESTING_PACKAGE_DEPENDS libgmock-dev)
set(CPACK_COMPONENT_TOLVEX_TESTING_DESCRIPTION
  "C++20 client library for the Tolvex file-upload API (test double)
Uploads files to the file-upload resource of the Tolvex payments API, and
fetches, lists and downloads them, with retries, idempotency keys and streamed
transfers.

This package holds a GoogleMock double of the library's backend, for unit
tests of code that uses the library (find_package(tolvex COMPONENTS testing)).")

set(CPACK_DEBIAN_TOLVEX_PROGRAMS_PACKAGE_NAME tolvex)
set(CPACK_DEBIAN_TOLVEX_PROGRAMS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TOLVEX_PROGRAMS_DEPENDS tolvex_runtime)
set(CPACK_COMPONENT_TOLVEX_PROGRAMS_DESCRIPTION
  "command-line tool for the Tolvex file-upload API
tolvex uploads files in bulk, exactly once and resumably, and lists, fetches
and downloads them. fileupload_test checks the client library against the API
service or against tolvex-emulator.")

set(CPACK_DEBIAN_TOLVEX_EMULATOR_PACKAGE_NAME tolvex-emulator)
set(CPACK_DEBIAN_TOLVEX_EMULATOR_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TOLVEX_EMULATOR_DESCRIPTION
  "local emulator of the Tolvex file-upload API
tolvex-emulator serves the file-upload API on a loopback address, for tests
and development without the real service. Its systemd unit is installed
disabled and keeps the records in /var/lib/tolvex-emulator.")

include(CPack)
