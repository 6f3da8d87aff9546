# Run by cpack after it has built the Debian package (CPACK_POST_BUILD_SCRIPTS): writes the
# control file's Installed-Size again, measured as dpkg-gencontrol measures it. CPack's own figure
# follows symbolic links, so each instance's link to the recorder counted the whole program again.
# Each regular file counts its size rounded up to KiB, a link or a folder 1 KiB. It also drops the
# maintainer scripts CPack adds only to run ldconfig.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(root ${CPACK_TOPLEVEL_DIRECTORY}/installed-size-root)
  file(REMOVE_RECURSE ${root})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${root} RESULT_VARIABLE failed ERROR_VARIABLE why)
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not open ${deb}: ${why}")
  endif()

  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
  set(kib 0)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    set(path ${root}/${entry})
    if(IS_SYMLINK ${path} OR IS_DIRECTORY ${path})
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE ${path} bytes)
      math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()

  # CPack adds postinst and postrm scripts that run ldconfig for any shared object below /usr/lib;
  # the one here is the frame decoder plug-in, loaded by its path, which ldconfig has nothing to do
  # for. Scripts that do nothing else are dropped.
  foreach(script IN ITEMS postinst postrm)
    if(EXISTS ${root}/DEBIAN/${script})
      file(STRINGS ${root}/DEBIAN/${script} lines)
      set(other "")
      foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        if(NOT line MATCHES "^(|#!/bin/sh|set -e|ldconfig|fi|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then)$")
          string(APPEND other "${line}\n")
        endif()
      endforeach()
      if(other STREQUAL "")
        file(REMOVE ${root}/DEBIAN/${script})
      endif()
    endif()
  endforeach()

  file(READ ${root}/DEBIAN/control control)
  string(REGEX REPLACE "Installed-Size: [0-9]+" "Installed-Size: ${kib}" control "${control}")
  file(WRITE ${root}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${root} ${deb}
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE why)
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not build ${deb} again: ${why}")
  endif()
  file(REMOVE_RECURSE ${root})
endforeach()
