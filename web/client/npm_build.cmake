# Builds the browser files (run with cmake -P by the build): installs the
# packages of the lock file when node_modules is missing or older than it,
# then runs build.mjs into OUT. Install scripts are not run: the build needs
# the packages' files only, and the lock file pins each one by its hash.
# Variables: CLIENT_DIR, OUT, NPM, NODE.
file(LOCK ${CLIENT_DIR} DIRECTORY GUARD PROCESS TIMEOUT 900)
set(installed ${CLIENT_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${CLIENT_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  execute_process(COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund
                  WORKING_DIRECTORY ${CLIENT_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${CLIENT_DIR}")
  endif()
endif()
execute_process(COMMAND ${NODE} build.mjs ${OUT} WORKING_DIRECTORY ${CLIENT_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the browser file build (build.mjs) failed")
endif()
