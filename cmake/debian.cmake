# What a Debian package holds besides the programs, each package's under its
# own name: man pages, bash completion, and in /usr/share/doc/PACKAGE the
# README, the changelog and the copyright. Man pages and the changelog go in
# compressed, as Debian has them.
set(utf8_debian_files ${CMAKE_BINARY_DIR}/debian)
configure_file(packaging/changelog.in ${utf8_debian_files}/changelog @ONLY)
set(utf8_gzipped)
function(utf8_gzip source name)
  add_custom_command(OUTPUT ${utf8_debian_files}/${name}.gz
                     COMMAND gzip -9nc ${source} > ${utf8_debian_files}/${name}.gz
                     DEPENDS ${source} VERBATIM)
  set(utf8_gzipped ${utf8_gzipped} ${utf8_debian_files}/${name}.gz PARENT_SCOPE)
endfunction()
utf8_gzip(${utf8_debian_files}/changelog changelog)
# The window's man page is named only where the package holds it.
if(UTF8LISTING_BUILD_GUI)
  set(UTF8_SEE_WINDOW ".BR utf8listing\\-helper (1)\n.PP\n")
else()
  set(UTF8_SEE_WINDOW "")
endif()
configure_file(packaging/utf8listing-sweep.1.in ${utf8_debian_files}/utf8listing-sweep.1 @ONLY)
utf8_gzip(${utf8_debian_files}/utf8listing-sweep.1 utf8listing-sweep.1)
set(utf8_man_pages ${utf8_debian_files}/utf8listing-sweep.1.gz)
if(UTF8LISTING_BUILD_GUI)
  utf8_gzip(${CMAKE_SOURCE_DIR}/packaging/utf8listing-helper.1 utf8listing-helper.1)
  list(APPEND utf8_man_pages ${utf8_debian_files}/utf8listing-helper.1.gz)
endif()
add_custom_target(debian-files ALL DEPENDS ${utf8_gzipped})

install(FILES ${utf8_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/utf8listing-sweep.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME utf8listing-sweep)
install(FILES ${utf8_debian_files}/changelog.gz packaging/copyright DESTINATION ${utf8_docdir})

set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "For the administrator of a server whose data folder Inboxes holds one folder
per user, each with the user's settings file userinfo.txt: makes key
UTF8LISTING in section OTHERS of every one of them read 1, as the server
reads it, keeping every other byte, and shows one result line per user
folder (OK, PASS, or FAIL with the reason). A file is replaced only once its
new contents are on disk.")
if(UTF8LISTING_BUILD_GUI)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "
.
This package holds the window program, utf8listing-helper, and the command
line, utf8listing-sweep, with a dry run, diffs and JSON output for scripts.")
else()
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "
.
This package holds the command line alone, utf8listing-sweep, with a dry
run, diffs and JSON output for scripts; it needs no graphical libraries.")
endif()
