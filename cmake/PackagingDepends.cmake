# Run by cpack before it builds the Debian package: adds to Depends the
# packages that hold what the program loads at run time (see Packaging.cmake),
# as this machine's dpkg database names them.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(_vantorel_files)
foreach(_plugin IN LISTS CPACK_VANTOREL_PLUGINS)
  list(APPEND _vantorel_files ${CPACK_VANTOREL_PLUGIN_DIR}/${_plugin})
endforeach()
list(APPEND _vantorel_files ${CPACK_VANTOREL_LIBRARIES})

execute_process(
  COMMAND ${CPACK_VANTOREL_QMLIMPORTSCANNER} -rootPath ${CPACK_VANTOREL_QML_DIR}
          -importPath ${CPACK_VANTOREL_QML_IMPORT_PATH}
  OUTPUT_VARIABLE _vantorel_imports RESULT_VARIABLE _vantorel_status ERROR_QUIET)
if(NOT _vantorel_status EQUAL 0)
  message(FATAL_ERROR "qmlimportscanner failed (${_vantorel_status}) on ${CPACK_VANTOREL_QML_DIR}")
endif()
string(JSON _vantorel_count LENGTH "${_vantorel_imports}")
if(_vantorel_count EQUAL 0)
  message(FATAL_ERROR "qmlimportscanner found no QML imports in ${CPACK_VANTOREL_QML_DIR}")
endif()
math(EXPR _vantorel_last "${_vantorel_count} - 1")
foreach(_i RANGE ${_vantorel_last})
  string(JSON _path ERROR_VARIABLE _no_path GET "${_vantorel_imports}" ${_i} path)
  # Modules built into libQt6Qml (QtQml itself) have no qmldir on disk.
  if(NOT _no_path AND EXISTS ${_path}/qmldir)
    list(APPEND _vantorel_files ${_path}/qmldir)
  endif()
endforeach()

set(_vantorel_packages)
foreach(_file IN LISTS _vantorel_files)
  execute_process(COMMAND dpkg-query -S ${_file}
                  OUTPUT_VARIABLE _owner RESULT_VARIABLE _status ERROR_QUIET)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "no installed package holds ${_file}")
  endif()
  # "qml6-module-qtquick:amd64: /usr/lib/..." -> qml6-module-qtquick
  string(REGEX MATCH "^[^:, ]+" _owner "${_owner}")
  list(APPEND _vantorel_packages ${_owner})
endforeach()
list(REMOVE_DUPLICATES _vantorel_packages)
list(SORT _vantorel_packages)
list(JOIN _vantorel_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
message(STATUS "Run-time Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
