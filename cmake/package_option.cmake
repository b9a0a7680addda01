# kvt_package_option(OPTION DOC PREFIX MODULES module... MISSING text): the
# option of a part that needs a package. It is on by default except in a
# cross build, whose target has none of these packages. When it is on, the
# pkg-config modules are looked for (their imported target is
# PkgConfig::PREFIX, and PREFIX_FOUND is set), and without them the
# configuration stops with MISSING, which says what to install or to turn off.
function(kvt_package_option option doc prefix)
  cmake_parse_arguments(PARSE_ARGV 3 ARG "" "MISSING" "MODULES")
  if(CMAKE_CROSSCOMPILING)
    option(${option} "${doc}" OFF)
  else()
    option(${option} "${doc}" ON)
  endif()
  if(NOT ${option})
    return()
  endif()
  find_package(PkgConfig)
  if(PkgConfig_FOUND)
    pkg_check_modules(${prefix} IMPORTED_TARGET ${ARG_MODULES})
  endif()
  if(NOT ${prefix}_FOUND)
    message(FATAL_ERROR "${ARG_MISSING}")
  endif()
  set(${prefix}_FOUND TRUE PARENT_SCOPE)
endfunction()
