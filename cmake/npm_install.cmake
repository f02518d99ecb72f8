# Installs the locked npm packages of DIR unless its node_modules came from this very lock (and
# package.json); build folders share DIR, so one at a time under a lock. STAMP (in the calling
# build folder) is touched whenever the packages were installed or it is missing, so what
# depends on it rebuilds only then.
#   cmake -DDIR=... -DNPM=... -DSTAMP=... -P npm_install.cmake
file(LOCK ${DIR}/.npm-install.lock GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_error)
if(lock_error)
  message(FATAL_ERROR "npm install: cannot lock ${DIR}/.npm-install.lock: ${lock_error}")
endif()
file(SHA256 ${DIR}/package-lock.json lock_hash)
file(SHA256 ${DIR}/package.json manifest_hash)
set(wanted "${lock_hash} ${manifest_hash}")
set(mark ${DIR}/node_modules/.installed-from)
set(installed "")
if(EXISTS ${mark})
  file(READ ${mark} installed)
endif()
if(NOT installed STREQUAL wanted)
  message(STATUS "Installing the npm packages of ${DIR}")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${DIR}
                  RESULT_VARIABLE npm_result)
  if(NOT npm_result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${DIR} (${npm_result})")
  endif()
  file(WRITE ${mark} "${wanted}")
  file(TOUCH ${STAMP})
elseif(NOT EXISTS ${STAMP})
  file(TOUCH ${STAMP})
endif()
