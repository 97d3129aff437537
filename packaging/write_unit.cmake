# Run at install time: writes the qorcfg-serve unit for the prefix being
# installed to and installs it, so that `cmake --install --prefix X` and the
# Debian package each get a unit naming their own program and options file.
# Directories given relative are below the prefix; absolute ones (/etc for a
# tree configured for /usr) stay as they are.
foreach(kind BINDIR SYSCONFDIR UNITDIR)
  set(dir "${QOR_UNIT_${kind}}")
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(QOR_FULL_${kind} "${dir}")
endforeach()
configure_file("${QOR_UNIT_TEMPLATE}" "${QOR_UNIT_OUT}" @ONLY)
file(INSTALL DESTINATION "${QOR_FULL_UNITDIR}" TYPE FILE FILES "${QOR_UNIT_OUT}")
