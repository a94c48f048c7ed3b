# One place for the warning set; every target of the project calls this.
function(quill_set_warnings target)
  set(_warnings
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wcast-align -Wformat=2 -Wimplicit-fallthrough -Wmisleading-indentation)
  if(QUILL_WERROR)
    list(APPEND _warnings -Werror)
  endif()
  target_compile_options(${target} PRIVATE ${_warnings})
endfunction()
