# Helpers shared by every folder's CMakeLists.txt.

# lumaphore_library(<target> [DEPS <targets…>] [EXCLUDE <regexes…>])
# A static library of every .cpp/.h below the calling folder (sub-folders included), leaving out
# the files whose path matches one of the EXCLUDE regular expressions (a sub-folder that is a
# library of its own).
# Headers are included as "folder/file.h" from the source root.
function(lumaphore_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# lumaphore_tests(LIBS <targets…> [RESOURCE_LOCK <name>])
# Every *_test.cpp (label unit), *_peertest.cpp (label peer) and *_uitest.cpp (label ui) in the
# calling folder becomes one test program; its cases are registered one by one with ctest.
# Programs ending in _uitest get a QApplication, the others a QCoreApplication.
function(lumaphore_tests)
  cmake_parse_arguments(ARG "" "" "LIBS;RESOURCE_LOCK" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*_peertest.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_uitest.cpp)
  foreach(file IN LISTS files)
    get_filename_component(name ${file} NAME_WE)
    if(name MATCHES "_peertest$")
      set(label peer)
      set(main lumaphore_test_main_core)
    elseif(name MATCHES "_uitest$")
      set(label ui)
      set(main lumaphore_test_main_gui)
    else()
      set(label unit)
      set(main lumaphore_test_main_core)
    endif()
    add_executable(${name} ${file})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${main} GTest::gmock)
    target_compile_definitions(${name} PRIVATE
      LUMAPHORE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LUMAPHORE_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # gtest_discover_tests writes these properties out as one flat list of names and values, so
    # every value must be a single item: one environment setting, one lock name.
    set(props LABELS ${label} ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    if(ARG_RESOURCE_LOCK)
      list(LENGTH ARG_RESOURCE_LOCK locks)
      if(locks GREATER 1)
        message(FATAL_ERROR "lumaphore_tests: one RESOURCE_LOCK name per test folder (${ARG_RESOURCE_LOCK})")
      endif()
      list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${props})
  endforeach()
endfunction()
