# quill_install_manual(PAGE): compresses the manual page PAGE (for example
# quillomere-join.1) of the current source folder at build time and installs
# it into its section. Debian installs manual pages compressed; -n keeps the
# archive free of a time stamp so that a rebuild gives the same package.
include(GNUInstallDirs)
find_program(QUILL_GZIP gzip REQUIRED)

function(quill_install_manual page)
  string(REGEX MATCH "[^.]+$" section "${page}")
  set(compressed "${CMAKE_CURRENT_BINARY_DIR}/${page}.gz")
  add_custom_command(OUTPUT "${compressed}"
    COMMAND "${QUILL_GZIP}" -9 -n -c "${CMAKE_CURRENT_SOURCE_DIR}/${page}" > "${compressed}"
    DEPENDS "${page}"
    VERBATIM)
  add_custom_target("${page}-manual" ALL DEPENDS "${compressed}")
  install(FILES "${compressed}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endfunction()
