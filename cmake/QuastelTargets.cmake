# Helpers that keep the per-folder CMakeLists short. Platform variants are
# separate files named *_windows.cpp, *_posix.cpp and *_linux.cpp; the
# helpers drop the ones that do not belong to the platform being built.

function(quastel_platform_sources out)
  set(kept)
  foreach(f IN LISTS ARGN)
    if(f MATCHES "_windows\\.(cpp|c|rc)$")
      if(WIN32)
        list(APPEND kept ${f})
      endif()
    elseif(f MATCHES "_(posix|linux)\\.(cpp|c)$")
      if(NOT WIN32)
        list(APPEND kept ${f})
      endif()
    else()
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# quastel_library(name SOURCES ... [LIBS ...])
function(quastel_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  quastel_platform_sources(srcs ${Q_SOURCES})
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${Q_LIBS})
endfunction()

# quastel_test(name SOURCES ... [LIBS ...] [LOCK resource]): one GoogleTest
# executable whose cases ctest runs one by one (natively, or through Wine for
# Windows). Cases of executables that name the same LOCK never run at the
# same time (they share something of the user's, such as registry keys).
function(quastel_test name)
  if(NOT QUASTEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(Q "" "LOCK" "SOURCES;LIBS" ${ARGN})
  set(lock)
  if(Q_LOCK)
    set(lock RESOURCE_LOCK ${Q_LOCK})
  endif()
  quastel_platform_sources(srcs ${Q_SOURCES})
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${Q_LIBS} quastel_testsupport GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 ${lock}
      ENVIRONMENT "QUASTEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUASTEL_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
