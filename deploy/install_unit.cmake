# Run by cmake --install: the unit as committed, its ExecStart pointing at the installed binary.
if(IS_ABSOLUTE "${ZEDORED_BINDIR}")
  set(bin "${ZEDORED_BINDIR}/zedored")
else()
  set(bin "${CMAKE_INSTALL_PREFIX}/${ZEDORED_BINDIR}/zedored")
endif()
file(READ "${ZEDORED_UNIT_SOURCE}" unit)
string(REGEX REPLACE "\nExecStart=[^\n]*" "\nExecStart=${bin}" unit "${unit}")
file(WRITE "${ZEDORED_UNIT_OUT}" "${unit}")
