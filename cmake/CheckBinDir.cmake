# cmake -DBIN_DIR=... -DPROGRAMS="a;b" -P CheckBinDir.cmake: fails when BIN_DIR holds a
# file that is not one of PROGRAMS.
cmake_policy(SET CMP0057 NEW)
file(GLOB entries RELATIVE ${BIN_DIR} ${BIN_DIR}/*)
set(stray)
foreach(e IN LISTS entries)
  if(NOT e IN_LIST PROGRAMS)
    list(APPEND stray ${e})
  endif()
endforeach()
if(stray)
  message(FATAL_ERROR "${BIN_DIR} holds what is not a program: ${stray}")
endif()
