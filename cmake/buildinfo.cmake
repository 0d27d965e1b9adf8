# Build-time script: writes OUT, the source holding the build settings, from TEMPLATE, and
# rewrites it only when its text changes, so that a build with nothing new compiles nothing.
#   cmake -DTEMPLATE=... -DOUT=... -DSOURCE_DIR=... -DVERSION=... [-DCOMMIT=...] [-DBUILD_TIME=...]
#         -P buildinfo.cmake
# COMMIT defaults to the checkout's short commit (or "unknown" outside git). BUILD_TIME defaults
# to the instant this build folder first saw the current version and commit: a fresh instant on
# every build would relink the programs each time.
set(VELL_VERSION_VALUE "${VERSION}")

set(VELL_COMMIT_VALUE "${COMMIT}")
if(VELL_COMMIT_VALUE STREQUAL "")
  execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE VELL_COMMIT_VALUE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE git_rc)
  if(NOT git_rc EQUAL 0 OR VELL_COMMIT_VALUE STREQUAL "")
    set(VELL_COMMIT_VALUE "unknown")
  endif()
endif()

# The instant first seen for a version and commit is kept beside OUT, apart from a given one,
# so that dropping a given instant brings the default back.
set(VELL_BUILD_TIME_VALUE "${BUILD_TIME}")
if(VELL_BUILD_TIME_VALUE STREQUAL "")
  set(seen "${OUT}.seen")
  set(key "${VELL_VERSION_VALUE} ${VELL_COMMIT_VALUE}")
  if(EXISTS "${seen}")
    file(READ "${seen}" last)
    if(last MATCHES "^(.*) ([^ ]+)\n$" AND CMAKE_MATCH_1 STREQUAL key)
      set(VELL_BUILD_TIME_VALUE "${CMAKE_MATCH_2}")
    endif()
  endif()
  if(VELL_BUILD_TIME_VALUE STREQUAL "")
    string(TIMESTAMP VELL_BUILD_TIME_VALUE "%Y-%m-%dT%H:%M:%SZ" UTC)
    file(WRITE "${seen}" "${key} ${VELL_BUILD_TIME_VALUE}\n")
  endif()
endif()

# configure_file leaves OUT untouched when its text is the same.
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
