# kvt_package_option(OPTION DOC PREFIX [WHERE_FOUND] MODULES module...
# MISSING text): the option of a part that needs a package. It is on by
# default except in a cross build, whose target has none of these packages;
# with WHERE_FOUND, only where the modules are found (a part few machines
# have the packages for). When it is on, the pkg-config modules are looked
# for (their imported target is PkgConfig::PREFIX, and PREFIX_FOUND is set),
# and without them the configuration stops with MISSING, which says what to
# install or to turn off.
function(kvt_package_option option doc prefix)
  cmake_parse_arguments(PARSE_ARGV 3 ARG "WHERE_FOUND" "MISSING" "MODULES")
  set(default ON)
  if(CMAKE_CROSSCOMPILING)
    set(default OFF)
  elseif(ARG_WHERE_FOUND)
    find_package(PkgConfig QUIET)
    set(default OFF)
    if(PkgConfig_FOUND)
      pkg_check_modules(${prefix}_PROBE QUIET ${ARG_MODULES})
      if(${prefix}_PROBE_FOUND)
        set(default ON)
      endif()
    endif()
  endif()
  option(${option} "${doc}" ${default})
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
