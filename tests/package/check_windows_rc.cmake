# Compiles the resource script of the Windows executable with the mingw-w64
# resource compiler, reads the result back and checks what Windows will find
# in it: the MAINICON icon group, the manifest and the version record.
#
#   cmake -DWINDRES=... -DPREPROCESSOR=... -DRESOURCES_DIR=... -DWORK_DIR=... -P check_windows_rc.cmake

cmake_minimum_required(VERSION 3.25)

foreach(var WINDRES PREPROCESSOR RESOURCES_DIR WORK_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${WINDRES}")
  message(FATAL_ERROR "no resource compiler at '${WINDRES}' (Debian package binutils-mingw-w64-x86-64)")
endif()

include("${RESOURCES_DIR}/windows/WindowsResources.cmake")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# A quote, a backslash and Cyrillic letters: each needs its own care on the
# way into a UTF-16 resource string.
set(company [[Acme "Disk" \ Лаб]])
quill_configure_windows_rc("${WORK_DIR}/quillomere.rc" "${company}")

execute_process(
  COMMAND "${WINDRES}" "--preprocessor=${PREPROCESSOR}" --preprocessor-arg=-E
          --preprocessor-arg=-xc-header --preprocessor-arg=-DRC_INVOKED
          -i "${WORK_DIR}/quillomere.rc" -O res -o "${WORK_DIR}/quillomere.res"
  RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the resource script does not compile:\n${errors}")
endif()
execute_process(
  COMMAND "${WINDRES}" -i "${WORK_DIR}/quillomere.res" -O rc
  RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the compiled resources cannot be read back:\n${errors}")
endif()

set(failures "")
function(expect needle what)
  string(FIND "${text}" "${needle}" at)
  if(at EQUAL -1)
    set(failures "${failures}\n  ${what}: no '${needle}'" PARENT_SCOPE)
  endif()
endfunction()

expect([["MAINICON" 14 /* RT_GROUP_ICON */]] "icon group")
expect("Has 3 elements" "icon group")
# Width, height, 0 colours meaning 256, then planes 1 and 8 bits per pixel.
foreach(size 020 040 060)
  expect("\"\\${size}\\${size}\\000\\000\", 1, 8," "icon image of octal size ${size}")
endforeach()

expect([[1 24 /* RT_MANIFEST */]] "manifest")
file(READ "${WORK_DIR}/quillomere.res" res_hex HEX)
file(READ "${RESOURCES_DIR}/windows/quillomere.manifest" manifest_hex HEX)
string(FIND "${res_hex}" "${manifest_hex}" at)
if(at EQUAL -1)
  set(failures "${failures}\n  manifest: the compiled resources do not hold the manifest file byte for byte")
endif()

# VS_FIXEDFILEINFO, little-endian: signature, structure version, file version
# 1.0.0.0, product version 0.0.0.0, flag mask 0x3f, no flags,
# VOS_NT_WINDOWS32, VFT_APP, no subtype.
string(FIND "${res_hex}" "bd04effe" at)
if(at EQUAL -1)
  set(failures "${failures}\n  version record: no fixed file information")
else()
  string(SUBSTRING "${res_hex}" ${at} 88 fixed)
  set(expected "bd04effe" "00000100" "00000100" "00000000" "00000000" "00000000"
               "3f000000" "00000000" "04000400" "01000000" "00000000")
  string(JOIN "" expected ${expected})
  if(NOT fixed STREQUAL expected)
    set(failures "${failures}\n  version record: fixed information is ${fixed}, expected ${expected}")
  endif()
endif()

expect([[BLOCK "041904E4"]] "string table for Russian, code page 1252")
expect([[VALUE "Translation", 0x419, 1252]] "translation entry")
expect([[VALUE "FileVersion", "1.0.0.0"]] "file version string")
expect([[VALUE "CompanyName", L"Acme ""Disk"" \\ \x041b\x0430\x0431"]] "publisher's name from the build")
foreach(field Comments FileDescription InternalName LegalCopyright LegalTrademarks
              OriginalFilename PrivateBuild ProductName ProductVersion SpecialBuild)
  expect("VALUE \"${field}\", \"\"\n" "empty ${field}")
endforeach()

if(failures)
  message(FATAL_ERROR "compiled resources differ from what the executable must carry:${failures}")
endif()
