# dv_embed_files(target folder NAME ns::Function): builds every file below folder into
# target as a name -> bytes table sorted by name (relative paths with "/"), reachable as
# `const net::EmbeddedFiles& ns::Function()` (declare it where it is used). The table is
# rebuilt when a file changes; adding or removing a file re-runs the configure step.
set(DV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedGen.cmake)

function(dv_embed_files target folder)
  cmake_parse_arguments(A "" "NAME" "" ${ARGN})
  if(NOT A_NAME)
    message(FATAL_ERROR "dv_embed_files: NAME is required")
  endif()
  get_filename_component(folder ${folder} ABSOLUTE)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${folder}/*)
  list(SORT files)
  string(MAKE_C_IDENTIFIER ${A_NAME} id)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${id}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${folder} -DOUT=${out} -DNAME=${A_NAME} -P ${DV_EMBED_SCRIPT}
    DEPENDS ${files} ${DV_EMBED_SCRIPT}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
