# Locates the Arrow C++ headers and shared library that ship inside the pyarrow
# wheel, so the extension modules use the very libarrow that pyarrow loads.
# The wheel carries no CMake package files and names its library with the
# versioned soname only (libarrow.so.2100), so it is linked by full path.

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

if(NOT PYARROW_VERSION MATCHES "^21\\.")
  message(FATAL_ERROR "pyarrow 21.x is required at build time, found ${PYARROW_VERSION}")
endif()

file(GLOB PYARROW_LIBARROW "${PYARROW_DIR}/libarrow.so.2100")
if(NOT PYARROW_LIBARROW)
  message(FATAL_ERROR "libarrow.so.2100 not found in ${PYARROW_DIR}")
endif()

add_library(pyarrow_arrow SHARED IMPORTED)
set_target_properties(pyarrow_arrow PROPERTIES
  IMPORTED_LOCATION "${PYARROW_LIBARROW}"
  IMPORTED_NO_SONAME FALSE
  INTERFACE_INCLUDE_DIRECTORIES "${PYARROW_DIR}/include")
message(STATUS "Arrow ${PYARROW_VERSION} from ${PYARROW_DIR}")
