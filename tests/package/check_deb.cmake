# Builds the Debian package from the build tree, unpacks it into a scratch
# root and checks that a desktop finds what the desktop entry names there,
# and that the package depends on the Qt 6 runtime it needs.
#
#   cmake -DCPACK=... -DBUILD_DIR=... -DWORK_DIR=... -DICONS_DIR=...
#         -DDESKTOP_FILE_VALIDATE=... -DPROGRAMS=a,b [-DNBDKIT_PLUGIN=path]
#         -P check_deb.cmake

cmake_minimum_required(VERSION 3.25)

foreach(var CPACK BUILD_DIR WORK_DIR ICONS_DIR DESKTOP_FILE_VALIDATE PROGRAMS)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${DESKTOP_FILE_VALIDATE}")
  message(FATAL_ERROR "no desktop-file-validate at '${DESKTOP_FILE_VALIDATE}' (Debian package desktop-file-utils)")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${command} failed (${result}):\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(failures "")
macro(fail text)
  string(APPEND failures "\n  ${text}")
endmacro()

file(REMOVE_RECURSE "${WORK_DIR}")
run("${CPACK}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}/out")
file(GLOB debs "${WORK_DIR}/out/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .deb in ${WORK_DIR}/out, found ${count}: ${debs}")
endif()
set(root "${WORK_DIR}/root")
run(dpkg-deb -x "${debs}" "${root}")

run(dpkg-deb -f "${debs}" Depends)
string(REGEX MATCHALL "[a-z0-9][a-z0-9.+-]*( \\([^)]*\\))?" depends "${out}")
string(REGEX REPLACE " \\([^)]*\\)" "" depends "${depends}")
foreach(package libqt6core6 libqt6widgets6 qt6-qpa-plugins libfuse3-3 fuse3)
  if(NOT package IN_LIST depends)
    fail("Depends lacks ${package}: ${out}")
  endif()
endforeach()

run(dpkg-deb -c "${debs}")
string(REGEX MATCHALL "\\./[^\n]*" paths "${out}")
foreach(path IN LISTS paths)
  if(NOT path MATCHES "^\\./(usr/.*)?$")
    fail("the package puts ${path} outside /usr")
  endif()
endforeach()

string(REPLACE "," ";" programs "${PROGRAMS}")
foreach(program IN LISTS programs)
  execute_process(COMMAND test -f "${root}/usr/bin/${program}" -a -x "${root}/usr/bin/${program}"
                  RESULT_VARIABLE missing)
  if(missing)
    fail("no executable /usr/bin/${program}")
  endif()
endforeach()

# Every command-line program has its manual page; the window has none.
foreach(program IN LISTS programs)
  if(program STREQUAL "quillomere")
    continue()
  endif()
  if(NOT EXISTS "${root}/usr/share/man/man1/${program}.1.gz")
    fail("no manual page for ${program}")
  endif()
endforeach()

# nbdkit finds a plugin by its short name only in its own plugin folder.
if(NBDKIT_PLUGIN)
  get_filename_component(plugin_name "${NBDKIT_PLUGIN}" NAME_WE)
  if(NOT EXISTS "${root}${NBDKIT_PLUGIN}")
    fail("no nbdkit plugin at ${NBDKIT_PLUGIN}")
  endif()
  if(NOT EXISTS "${root}/usr/share/man/man1/${plugin_name}.1.gz")
    fail("no manual page for ${plugin_name}")
  endif()
endif()

set(entry "${root}/usr/share/applications/quillomere.desktop")
if(NOT EXISTS "${entry}")
  message(FATAL_ERROR "no desktop entry at /usr/share/applications/quillomere.desktop${failures}")
endif()
execute_process(COMMAND "${DESKTOP_FILE_VALIDATE}" "${entry}"
                RESULT_VARIABLE invalid OUTPUT_VARIABLE report ERROR_VARIABLE report)
if(invalid)
  fail("desktop-file-validate rejects the entry:\n${report}")
endif()

file(STRINGS "${entry}" exec_lines REGEX "^Exec=")
file(STRINGS "${entry}" icon_lines REGEX "^Icon=")
string(REGEX REPLACE "^Exec=([^ ]*).*" "\\1" exec "${exec_lines}")
string(REGEX REPLACE "^Icon=" "" icon "${icon_lines}")
# A bare name is looked up on PATH, where the package's programs are in
# /usr/bin; an absolute path must exist as it stands.
if(exec MATCHES "^/")
  set(exec_path "${root}${exec}")
else()
  set(exec_path "${root}/usr/bin/${exec}")
endif()
if(NOT exec OR NOT EXISTS "${exec_path}" OR IS_DIRECTORY "${exec_path}")
  fail("the entry runs '${exec}', which the package does not install")
endif()
if(NOT icon OR icon MATCHES "[/.]")
  fail("the entry's icon '${icon}' is not a theme icon name")
else()
  foreach(size 16 32 48)
    set(installed "${root}/usr/share/icons/hicolor/${size}x${size}/apps/${icon}.png")
    if(NOT EXISTS "${installed}")
      fail("no ${size} px icon '${icon}' in the hicolor theme")
      continue()
    endif()
    file(SHA256 "${installed}" got)
    file(SHA256 "${ICONS_DIR}/quillomere-${size}.png" want)
    if(NOT got STREQUAL want)
      fail("the ${size}x${size} theme icon is not the ${size} px drawing")
    endif()
  endforeach()
endif()

if(failures)
  message(FATAL_ERROR "the package does not install as a desktop finds it:${failures}")
endif()
