# Locates the Arrow C++ headers and shared library that ship inside the pyarrow
# wheel, so the extension modules use the very libarrow that pyarrow loads.
# The wheel carries no CMake package files and names its library with the
# versioned soname only (libarrow.so.2100 for 21.0.x), so it is linked by full
# path.
#
# Any pyarrow from 21 to 26 will do: the modules use only Arrow interfaces that
# did not change across those releases. The soname changes with every release
# series, though, so the built modules load beside pyarrows of that one series
# only; the series is written into the package (vexal/_arrow_build.py), with
# the names of the modules that link libarrow, for the import-time check in
# vexal/_pyarrow_series.py.

set(VEXAL_PYARROW_OLDEST 21)
set(VEXAL_PYARROW_NEWEST 26)

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
          "import pyarrow, os; print(pyarrow.__version__); print(os.path.dirname(pyarrow.__file__))"
  OUTPUT_VARIABLE _pyarrow_probe
  RESULT_VARIABLE _pyarrow_probe_status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pyarrow_probe_status EQUAL 0)
  message(FATAL_ERROR "pyarrow is not importable by ${Python_EXECUTABLE}")
endif()
string(REPLACE "\n" ";" _pyarrow_probe "${_pyarrow_probe}")
list(GET _pyarrow_probe 0 PYARROW_VERSION)
list(GET _pyarrow_probe 1 PYARROW_DIR)

if(NOT PYARROW_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.")
  message(FATAL_ERROR "cannot read pyarrow's version ${PYARROW_VERSION}")
endif()
set(PYARROW_MAJOR ${CMAKE_MATCH_1})
set(PYARROW_MINOR ${CMAKE_MATCH_2})
if(PYARROW_MAJOR LESS VEXAL_PYARROW_OLDEST OR PYARROW_MAJOR GREATER VEXAL_PYARROW_NEWEST)
  message(FATAL_ERROR "pyarrow ${VEXAL_PYARROW_OLDEST} to ${VEXAL_PYARROW_NEWEST} is required "
                      "at build time, found ${PYARROW_VERSION}")
endif()

# Arrow's soname version is major * 100 + minor: 2100 for 21.0.x, 1801 for 18.1.x.
math(EXPR PYARROW_SOVERSION "${PYARROW_MAJOR} * 100 + ${PYARROW_MINOR}")
set(PYARROW_LIBARROW "${PYARROW_DIR}/libarrow.so.${PYARROW_SOVERSION}")
if(NOT EXISTS "${PYARROW_LIBARROW}")
  message(FATAL_ERROR "${PYARROW_LIBARROW} not found in pyarrow ${PYARROW_VERSION}")
endif()

add_library(pyarrow_arrow SHARED IMPORTED)
set_target_properties(pyarrow_arrow PROPERTIES
  IMPORTED_LOCATION "${PYARROW_LIBARROW}"
  IMPORTED_NO_SONAME FALSE
  INTERFACE_INCLUDE_DIRECTORIES "${PYARROW_DIR}/include")
message(STATUS "Arrow ${PYARROW_VERSION} from ${PYARROW_DIR}")

# The record of the build's pyarrow and of the native modules (every vexal_native_module),
# installed beside the modules; called once they are all defined.
function(vexal_write_build_record)
  get_property(modules GLOBAL PROPERTY VEXAL_NATIVE_MODULES)
  list(SORT modules)
  set(VEXAL_NATIVE_MODULES_PY "")
  foreach(module IN LISTS modules)
    string(APPEND VEXAL_NATIVE_MODULES_PY "    \"${module}\",\n")
  endforeach()
  configure_file("${PROJECT_SOURCE_DIR}/cmake/arrow_build.py.in"
                 "${PROJECT_BINARY_DIR}/_arrow_build.py" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/_arrow_build.py" DESTINATION vexal)
endfunction()
