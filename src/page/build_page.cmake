# Builds the page with Vite into DIST, from the page's folder UI. Run when the page is built,
# not at configure time: only the targets that embed the page need its npm dependencies.
if(NOT IS_DIRECTORY "${UI}/node_modules")
  message(FATAL_ERROR "ui/node_modules is missing: run scripts/setup to install the page's npm dependencies")
endif()
find_program(npx npx)
if(NOT npx)
  message(FATAL_ERROR "npx is missing: the page is built with Node.js's npx")
endif()
execute_process(COMMAND ${npx} --no-install vite build --outDir ${DIST} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${UI}
  COMMAND_ERROR_IS_FATAL ANY)
