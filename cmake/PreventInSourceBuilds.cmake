# Building inside the source tree scatters generated files among the sources
# and makes a clean clone impossible to tell from a dirty one.
get_filename_component(_quill_src "${CMAKE_SOURCE_DIR}" REALPATH)
get_filename_component(_quill_bin "${CMAKE_BINARY_DIR}" REALPATH)
if(_quill_src STREQUAL _quill_bin)
  message(FATAL_ERROR "In-source builds are not allowed; configure with -B build.")
endif()
