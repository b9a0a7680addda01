# Debian packages made by `cpack -G DEB`: one package per install component
# of the same name, laid out under /usr as Debian lays out its own (the
# install destinations are relative and never depend on the configured
# prefix: see CMAKE_INSTALL_LIBDIR in the top-level CMakeLists.txt).
#
# kvt_debian_package(NAME name SUMMARY text DESCRIPTION paragraph...
#                    [DEPENDS relation...] [SECTION section] [CONTROL file...])
#
# declares the package NAME, made of everything installed with
# `COMPONENT NAME`. SUMMARY is its one-line synopsis (under 80 characters,
# no leading article, no full stop); each DESCRIPTION argument is one
# paragraph of the long description, wrapped here (no semicolons: CMake
# would take one for the end of an argument). DEPENDS are relations
# added to what dpkg-shlibdeps finds for its programs and libraries (such as
# "libkvt1 (= ${KVT_DEBIAN_VERSION})"); SECTION is Debian's section (default
# sound); CONTROL are control files of its own, such as a library's shlibs
# and triggers. The package gets the project's copyright file and changelog in
# usr/share/doc/NAME/. Any folder's CMakeLists.txt may call it; the top-level
# CMakeLists.txt calls kvt_debian_packages() after all of them, which hands
# every declared package to CPack and includes CPack.

# Debian's version of the packages: the project's version and the revision of
# its packaging.
set(KVT_DEBIAN_VERSION ${PROJECT_VERSION}-1)
set(kvt_debian_dir ${PROJECT_BINARY_DIR}/debian)

# The copyright file, machine-readable, with the licence text from LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE kvt_license)
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) ([^\n]*)\n\n" "" kvt_license_text
       "${kvt_license}")
set(kvt_copyright_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n$" "" kvt_license_text "${kvt_license_text}")
string(REGEX REPLACE "\n\n" "\n.\n" kvt_license_text "${kvt_license_text}")
string(REGEX REPLACE "\n" "\n " kvt_license_text "${kvt_license_text}")
file(WRITE ${kvt_debian_dir}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: kvt\n"
  "\n"
  "Files: *\n"
  "Copyright: ${kvt_copyright_holder}\n"
  "License: Expat\n"
  "Comment: the MIT licence, as in the file LICENSE of the source tree.\n"
  "\n"
  "License: Expat\n"
  " ${kvt_license_text}\n")

# The changelog, one entry for this version, dated as the last commit of the
# tree (or, outside a git tree, now), compressed as Debian compresses it.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C git -C ${PROJECT_SOURCE_DIR} log -1
          "--date=format:%a, %d %b %Y %H:%M:%S %z" --format=%ad
  OUTPUT_VARIABLE kvt_changelog_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(kvt_changelog_date STREQUAL "")
  string(TIMESTAMP kvt_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
file(WRITE ${kvt_debian_dir}/changelog.Debian
  "kvt (${KVT_DEBIAN_VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * Packages of kvt ${PROJECT_VERSION}, made by CPack from the source tree.\n"
  "\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${kvt_changelog_date}\n")
execute_process(COMMAND gzip -n -9 -f ${kvt_debian_dir}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)

function(kvt_debian_package)
  cmake_parse_arguments(ARG "" "NAME;SUMMARY;SECTION" "DESCRIPTION;DEPENDS;CONTROL" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_SUMMARY OR NOT ARG_DESCRIPTION)
    message(FATAL_ERROR "kvt_debian_package: NAME, SUMMARY and DESCRIPTION are needed")
  endif()
  if(NOT ARG_SECTION)
    set(ARG_SECTION sound)
  endif()
  # The long description: the summary, then the paragraphs wrapped and
  # parted by empty lines; CPack starts each line with a space and turns an
  # empty one into " .", as the control file has them.
  set(description "${ARG_SUMMARY}")
  set(separator "")
  foreach(paragraph IN LISTS ARG_DESCRIPTION)
    string(APPEND description "${separator}")
    set(separator "\n")
    string(REGEX MATCHALL "[^ \n]+" words "${paragraph}")
    set(line "")
    foreach(word IN LISTS words)
      string(LENGTH "${line} ${word}" length)
      if(line STREQUAL "")
        set(line "${word}")
      elseif(length GREATER 72)
        string(APPEND description "\n${line}")
        set(line "${word}")
      else()
        string(APPEND line " ${word}")
      endif()
    endforeach()
    string(APPEND description "\n${line}")
  endforeach()
  list(JOIN ARG_DEPENDS ", " depends)
  set_property(GLOBAL APPEND PROPERTY KVT_DEBIAN_PACKAGES ${ARG_NAME})
  set_property(GLOBAL PROPERTY KVT_DEBIAN_${ARG_NAME}_DESCRIPTION "${description}")
  set_property(GLOBAL PROPERTY KVT_DEBIAN_${ARG_NAME}_SECTION "${ARG_SECTION}")
  set_property(GLOBAL PROPERTY KVT_DEBIAN_${ARG_NAME}_DEPENDS "${depends}")
  set_property(GLOBAL PROPERTY KVT_DEBIAN_${ARG_NAME}_CONTROL_EXTRA "${ARG_CONTROL}")
  install(FILES ${kvt_debian_dir}/copyright ${kvt_debian_dir}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ARG_NAME} COMPONENT ${ARG_NAME})
endfunction()

# Hands the declared packages to CPack and includes it: a macro, so that the
# CPack variables are set where include(CPack) reads them.
macro(kvt_debian_packages)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SOURCE kvt)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_post_build.cmake)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  get_property(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS GLOBAL PROPERTY KVT_DEBIAN_LIBRARY_DIRS)
  get_property(CPACK_COMPONENTS_ALL GLOBAL PROPERTY KVT_DEBIAN_PACKAGES)
  foreach(kvt_package IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${kvt_package} kvt_component)
    set(CPACK_DEBIAN_${kvt_component}_PACKAGE_NAME ${kvt_package})
    foreach(kvt_field DESCRIPTION SECTION DEPENDS CONTROL_EXTRA)
      get_property(kvt_value GLOBAL PROPERTY KVT_DEBIAN_${kvt_package}_${kvt_field})
      if(kvt_field STREQUAL "DESCRIPTION")
        set(CPACK_DEBIAN_${kvt_component}_DESCRIPTION "${kvt_value}")
      else()
        set(CPACK_DEBIAN_${kvt_component}_PACKAGE_${kvt_field} "${kvt_value}")
      endif()
    endforeach()
  endforeach()
  include(CPack)
endmacro()
