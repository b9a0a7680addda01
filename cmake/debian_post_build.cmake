# Run by cpack once the packages are made (CPACK_POST_BUILD_SCRIPTS). CPack
# gives every package that holds a shared library in /usr/lib a postinst and
# a postrm that call ldconfig. Debian runs ldconfig through its trigger
# instead, which such a package of ours activates (its triggers file), and a
# package with a postrm stays in dpkg's database after dpkg -r (in the state
# "config-files", until purged): the package is made anew without them.
find_program(kvt_dpkg_deb dpkg-deb)
if(NOT kvt_dpkg_deb)
  message(WARNING "dpkg-deb not found: the packages keep CPack's ldconfig scripts")
  return()
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${kvt_dpkg_deb} -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  if(EXISTS ${tree}/DEBIAN/triggers)
    file(READ ${tree}/DEBIAN/triggers triggers)
    if(triggers MATCHES "activate-noawait ldconfig")
      foreach(script postinst postrm)
        if(EXISTS ${tree}/DEBIAN/${script})
          file(READ ${tree}/DEBIAN/${script} text)
          if(text MATCHES "ldconfig")
            file(REMOVE ${tree}/DEBIAN/${script})
          endif()
        endif()
      endforeach()
      execute_process(COMMAND ${kvt_dpkg_deb} --root-owner-group -b ${tree} ${deb} OUTPUT_QUIET
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
