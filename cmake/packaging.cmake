# Installing uf2kit: the program with its man page and shell completions, the
# two libraries with their headers, a CMake package for find_package(uf2kit),
# and a Debian package of all of it built by CPack.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# uf2kit::uf2kit is what a consumer links: the conversions and drive discovery,
# with the public headers <uf2kit/...> (the umbrella <uf2kit/uf2kit.h> among
# them). The headers beside the sources are private and not installed.
add_library(uf2kit_library INTERFACE)
add_library(uf2kit::uf2kit ALIAS uf2kit_library)
set_target_properties(uf2kit_library PROPERTIES EXPORT_NAME uf2kit)
target_link_libraries(uf2kit_library INTERFACE uf2kit_formats uf2kit_drives)
target_include_directories(uf2kit_library INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(uf2kit_formats PROPERTIES EXPORT_NAME formats)
set_target_properties(uf2kit_drives PROPERTIES EXPORT_NAME drives)
# The program, uf2kit::program to a consumer: uf2kit_add_uf2 runs it.
set_target_properties(uf2kit PROPERTIES EXPORT_NAME program)

# A project that builds uf2kit inside its own tree installs it only when it asks to.
option(UF2KIT_INSTALL "Install uf2kit's program, libraries, headers and CMake package" ${PROJECT_IS_TOP_LEVEL})
if(UF2KIT_INSTALL)
  install(TARGETS uf2kit_formats uf2kit_drives uf2kit_library uf2kit
    EXPORT uf2kitTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  install(DIRECTORY include/uf2kit ${PROJECT_BINARY_DIR}/include/uf2kit
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development FILES_MATCHING PATTERN "*.h")

  set(UF2KIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/uf2kit)
  install(EXPORT uf2kitTargets NAMESPACE uf2kit:: DESTINATION ${UF2KIT_CMAKE_DIR}
    COMPONENT development)
  configure_package_config_file(cmake/uf2kitConfig.cmake.in
    ${PROJECT_BINARY_DIR}/uf2kitConfig.cmake INSTALL_DESTINATION ${UF2KIT_CMAKE_DIR})
  # Found whatever the consumer's pointer size: a firmware project built with
  # a cross-compiler for a 32-bit board uses the package for its program
  # (uf2kit_add_uf2), which runs on the build machine.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/uf2kitConfigVersion.cmake
    COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
  install(FILES ${PROJECT_BINARY_DIR}/uf2kitConfig.cmake ${PROJECT_BINARY_DIR}/uf2kitConfigVersion.cmake
    DESTINATION ${UF2KIT_CMAKE_DIR} COMPONENT development)

  install(FILES docs/uf2kit.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

  # Completions go where the shells look by default: bash-completion searches
  # share/bash-completion/completions under every data directory; zsh on Debian
  # reads vendor-completions for the system's own packages and site-functions
  # for locally installed ones.
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(zsh_default_dir ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  else()
    set(zsh_default_dir ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
  endif()
  set(UF2KIT_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    CACHE STRING "Where the bash completion of uf2kit is installed")
  set(UF2KIT_ZSH_COMPLETION_DIR ${zsh_default_dir}
    CACHE STRING "Where the zsh completion of uf2kit is installed")
  install(FILES completions/uf2kit.bash DESTINATION ${UF2KIT_BASH_COMPLETION_DIR}
    RENAME uf2kit COMPONENT runtime)
  install(FILES completions/_uf2kit DESTINATION ${UF2KIT_ZSH_COMPLETION_DIR} COMPONENT runtime)
endif()

# The Debian package (cmake --workflow --preset package, or cpack -G DEB in a
# build configured with CMAKE_INSTALL_PREFIX=/usr): one package holding the
# program and the library, since the library is small and static.
set(CPACK_PACKAGE_NAME uf2kit)
set(CPACK_PACKAGE_VENDOR "uf2kit developers")
set(CPACK_PACKAGE_CONTACT "uf2kit developers <uf2kit@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "uf2kit converts firmware images for small microcontroller boards between a raw binary image, Intel HEX and UF2, writes a binary image out as C array source, finds the drives of boards waiting in UF2 bootloader mode and flashes them by writing NEW.UF2. The package also holds the static libraries, headers and CMake package for calling the conversions from C++.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY uf2kit)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
if(PROJECT_IS_TOP_LEVEL)
  include(CPack)
endif()
