# The hardening Debian builds its own packages with (dpkg-buildflags): stack
# protection, checked string and memory functions, and a read-only table of
# resolved symbols, for the code the packages ship. Not under the sanitizers,
# whose own checks the checked functions would hide, and not for Windows,
# whose program is one static file.
if(NOT WIN32)
  foreach(target utf8_ini utf8_platform utf8_sweep utf8_forms utf8_window utf8listing-sweep utf8listing-helper)
    if(NOT TARGET ${target})
      continue()
    endif()
    target_compile_options(${target} PRIVATE -fstack-protector-strong)
    if(NOT UTF8LISTING_SANITIZE)
      # Needs the optimizer: every build type but Debug has it.
      target_compile_definitions(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
    endif()
    target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
  endforeach()
endif()
