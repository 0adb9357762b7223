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
