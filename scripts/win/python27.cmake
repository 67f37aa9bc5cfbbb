# python27.dll for the mingw-w64 cross build (scripts/windows): CPython 2.7's Windows headers
# from its source (Include/ and PC/pyconfig.h) and an import library made from the names the
# modules' objects import. Stands in for find_package(Python2), which finds no Windows Python here.
set(VADRO_WIN_PYTHON_SOURCE "" CACHE PATH "CPython 2.7 source tree (Include/, PC/)")
if(NOT EXISTS "${VADRO_WIN_PYTHON_SOURCE}/PC/pyconfig.h")
  message(FATAL_ERROR "VADRO_WIN_PYTHON_SOURCE must name a CPython 2.7 source tree")
endif()
# Its path is the machine's, not the module's: kept out of the output like the build's own.
add_compile_options(-ffile-prefix-map=${VADRO_WIN_PYTHON_SOURCE}=python27)
find_program(VADRO_DLLTOOL ${VADRO_WIN_TRIPLE}-dlltool REQUIRED)

set(VADRO_PYTHON27_LIB ${CMAKE_BINARY_DIR}/libpython27.a)
add_library(Python2::Module INTERFACE IMPORTED)
# -isystem: the headers' own `register` and similar warnings are not ours.
set_target_properties(Python2::Module PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${VADRO_WIN_PYTHON_SOURCE}/Include;${VADRO_WIN_PYTHON_SOURCE}/PC"
  INTERFACE_INCLUDE_DIRECTORIES "${VADRO_WIN_PYTHON_SOURCE}/Include;${VADRO_WIN_PYTHON_SOURCE}/PC"
  INTERFACE_LINK_LIBRARIES ${VADRO_PYTHON27_LIB})
# PC/pyconfig.h sets MS_WIN64 only for Microsoft's compiler: without it Py_ssize_t is 4 bytes
# and the module would import Py_InitModule4, which a 64-bit python27.dll does not have.
if(VADRO_WIN_ARCH STREQUAL "x64")
  set_property(TARGET Python2::Module PROPERTY INTERFACE_COMPILE_DEFINITIONS MS_WIN64)
endif()

# Called once every module is defined: the import library from all their objects.
function(vadro_python27_import_library)
  get_property(object_libraries GLOBAL PROPERTY VADRO_MODULE_OBJECTS)
  set(objects $<TARGET_FILE:pyshared>)
  foreach(library ${object_libraries})
    list(APPEND objects $<TARGET_OBJECTS:${library}>)
  endforeach()
  add_custom_command(OUTPUT ${VADRO_PYTHON27_LIB}
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/win/implib ${VADRO_WIN_ARCH} ${VADRO_WIN_PYTHON_SOURCE}/Include ${CMAKE_NM}
            ${VADRO_DLLTOOL} ${CMAKE_BINARY_DIR}/python27.def ${VADRO_PYTHON27_LIB} ${objects}
    DEPENDS pyshared ${object_libraries} ${objects} ${CMAKE_SOURCE_DIR}/scripts/win/implib
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(python27_import_library DEPENDS ${VADRO_PYTHON27_LIB})
endfunction()
