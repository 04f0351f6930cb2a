# Builds the browser files (run with cmake -P by the build): installs the
# packages of the lock file into the build tree's NPM_DIR when they are missing
# or older than the lock file, then runs build.mjs into OUT. The source tree
# stays as it was checked out, and each build folder has packages of its own.
# Install scripts are not run: the build needs the packages' files only, and
# the lock file pins each one by its hash.
# Variables: CLIENT_DIR, NPM_DIR, OUT, NPM, NODE.
file(MAKE_DIRECTORY ${NPM_DIR})
file(LOCK ${NPM_DIR} DIRECTORY GUARD PROCESS TIMEOUT 900)
set(installed ${NPM_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${CLIENT_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  file(COPY ${CLIENT_DIR}/package.json ${CLIENT_DIR}/package-lock.json ${CLIENT_DIR}/.npmrc DESTINATION ${NPM_DIR})
  execute_process(COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund
                  WORKING_DIRECTORY ${NPM_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${NPM_DIR}")
  endif()
endif()
execute_process(COMMAND ${NODE} build.mjs ${OUT} ${NPM_DIR} WORKING_DIRECTORY ${CLIENT_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the browser file build (build.mjs) failed")
endif()
