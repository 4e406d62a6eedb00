# Installs the pages' locked toolchain unless node_modules already matches package-lock.json.
# -DUI=<ui folder> -DNPM=<npm> -DSTAMP=<file to touch>
set(installed "${UI}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${UI}/package-lock.json" IS_NEWER_THAN "${installed}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${UI}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI}")
  endif()
endif()
file(TOUCH "${STAMP}")
