# Debian's hardening for every optimised build, so that what the tests run is what the package
# ships: the flags dpkg-buildflags gives with every hardening feature on (fortified functions,
# the strong stack protector, format checks, relocations read-only and bound at load).
# Optimisation and debug information stay the build type's. dpkg-buildflags' prefix map is left
# out: it names the checkout, which would keep the compiler cache from sharing objects between
# checkouts, and the package's programs are stripped of debug information anyway.
# Sanitizer and fuzzing builds, and Debug (no optimisation for _FORTIFY_SOURCE), go without.
option(LUMAPHORE_DEBIAN_HARDENING "Build with the hardening flags of dpkg-buildflags" ON)
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
# LUMAPHORE_HARDENED: this tree is of the kind the package is built from, so the package's tests
# hold its programs to the hardening.
if(NOT LUMAPHORE_SANITIZE AND NOT LUMAPHORE_FUZZ AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
  set(LUMAPHORE_HARDENED ON)
else()
  set(LUMAPHORE_HARDENED OFF)
endif()
if(LUMAPHORE_DEBIAN_HARDENING AND DPKG_BUILDFLAGS AND LUMAPHORE_HARDENED)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^(-g[0-9]*|-O[0-9sgz]?|-f(file|debug|macro)-prefix-map=.*)$")
    set(debian_${kind} ${flags})
  endforeach()
  add_compile_options(${debian_CPPFLAGS} ${debian_CXXFLAGS})
  add_link_options(${debian_LDFLAGS})
  message(STATUS "Hardening from dpkg-buildflags: ${debian_CPPFLAGS} ${debian_CXXFLAGS} ${debian_LDFLAGS}")
endif()
