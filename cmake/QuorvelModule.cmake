# quorvel_module(<dotted.name> <sources...>)
# Builds one thin nanobind extension module linked against qbind and qcore and
# installs it at the package path its dotted name gives.
function(quorvel_module dotted)
  string(REPLACE "." ";" _parts "${dotted}")
  list(POP_BACK _parts _leaf)
  string(REPLACE ";" "/" _dir "${_parts}")
  string(REPLACE "." "_" _target "${dotted}")
  nanobind_add_module(${_target} NB_STATIC ${ARGN})
  set_target_properties(${_target} PROPERTIES OUTPUT_NAME ${_leaf})
  target_compile_definitions(${_target} PRIVATE QUORVEL_MODULE_NAME=${_leaf})
  target_link_libraries(${_target} PRIVATE qbind)
  install(TARGETS ${_target} LIBRARY DESTINATION ${_dir})
endfunction()

# Type stubs: once every module is installed, tools/stubgen.py writes a .pyi
# beside each compiled module of the tree being installed. Deferred to the end
# of the top-level CMakeLists.txt so that it runs after every module's install.
function(quorvel_stubs)
  install(CODE "execute_process(
    COMMAND \"${Python_EXECUTABLE}\" \"${CMAKE_SOURCE_DIR}/tools/stubgen.py\"
            \"\${CMAKE_INSTALL_PREFIX}\" \"${CMAKE_SOURCE_DIR}/src/quorvel\"
    RESULT_VARIABLE _stub_rc)
  if(NOT _stub_rc EQUAL 0)
    message(FATAL_ERROR \"type stub generation failed\")
  endif()")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quorvel_stubs)
