# quill_configure_windows_rc(<output .rc> <company name>)
#
# Writes the resource script of the Windows executable with absolute paths to
# the icon and the manifest and with the publisher's name, escaped for a
# resource-script string. A script on its own so that the resource compiler
# test writes its script the same way the build does.
set(_quill_windows_dir "${CMAKE_CURRENT_LIST_DIR}")

function(quill_configure_windows_rc output company)
  # A bare quote or backslash would end the string or start an escape.
  string(REPLACE "\\" "\\\\" company "${company}")
  string(REPLACE "\"" "\"\"" company "${company}")
  set(QUILL_RC_COMPANY_NAME "${company}")
  cmake_path(GET _quill_windows_dir PARENT_PATH resources)
  set(QUILL_RC_ICON "${resources}/icons/quillomere.ico")
  set(QUILL_RC_MANIFEST "${_quill_windows_dir}/quillomere.manifest")
  configure_file("${_quill_windows_dir}/quillomere.rc.in" "${output}" @ONLY)
endfunction()
