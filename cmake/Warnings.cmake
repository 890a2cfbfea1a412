# Our own code builds clean; third-party headers come in as system includes. Warnings stop the
# build only where asked (the presets): a compiler of another version may warn where ours does not.
function(tolvan_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TOLVAN_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# A library made of every source in the given folders (not recursive into other libraries' folders),
# less the files whose path matches EXCLUDE (a regular expression), plus the EXTRA files.
function(tolvan_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DIRS;LINK;EXTRA" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.h)
    list(APPEND sources ${found})
  endforeach()
  if(ARG_EXCLUDE AND sources)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  list(APPEND sources ${ARG_EXTRA})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  if(NOT sources)
    # A folder with no code yet still carries its dependencies for those who link it.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  tolvan_warnings(${name})
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

# One test program per folder of tests, its cases registered with CTest one by one.
function(tolvan_test name)
  cmake_parse_arguments(ARG "" "LABEL" "DIRS;LINK" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.h)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  tolvan_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE TOLVAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TOLVAN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # A backstop only (every wait in a test has its own bound): the longest cases take ten times
  # their minute or two on a machine whose every core is busy.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT 1800 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  if(ARG_LABEL)
    set_property(GLOBAL APPEND PROPERTY TOLVAN_TESTS_${ARG_LABEL} ${name})
  endif()
endfunction()
