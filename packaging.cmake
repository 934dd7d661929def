# Installing and packaging: the two programs, the desktop entry, the icon, the man pages (that of
# quav-scan made from its --help), the shell completions of quav-scan, the copyright file and
# the changelog, and a Debian package through CPack.
include(GNUInstallDirs)

install(TARGETS quav-scan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The helper that reads stretches of a mailbox, where the programs look for it: ../libexec/quav
# from their own folder.
install(TARGETS quav-mail-worker RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quav)
# Shell completions, made from quav-scan's own option definitions by quav-scan-completions (run
# under the emulator in a cross build), where Debian's bash-completion, zsh and fish look for
# those of packages.
set(completions ${CMAKE_CURRENT_BINARY_DIR}/completions)
set(completion_files)
foreach(shell_and_file IN ITEMS "bash|quav-scan" "zsh|_quav-scan" "fish|quav-scan.fish")
  string(REPLACE "|" ";" pair ${shell_and_file})
  list(GET pair 0 shell)
  list(GET pair 1 file)
  add_custom_command(
    OUTPUT ${completions}/${shell}/${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${completions}/${shell}
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:quav-scan-completions> ${shell} >
            ${completions}/${shell}/${file}
    DEPENDS quav-scan-completions
    COMMENT "Writing the ${shell} completion of quav-scan")
  list(APPEND completion_files ${completions}/${shell}/${file})
endforeach()
add_custom_target(completions ALL DEPENDS ${completion_files})
install(FILES ${completions}/bash/quav-scan
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${completions}/zsh/_quav-scan DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${completions}/fish/quav-scan.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
if(QUAV_BUILD_UI)
  install(TARGETS quav RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES data/it.dravel.quav.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES data/it.dravel.quav.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

install(FILES data/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

find_program(HELP2MAN help2man)
find_program(GZIP gzip)
# Debian keeps man pages and changelogs compressed, by gzip -9n: no name or time in the header,
# so that the same source gives the same package.
function(quav_gzipped source destination)
  get_filename_component(name ${source} NAME)
  set(gzipped ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(
    OUTPUT ${gzipped}
    COMMAND ${GZIP} -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/${source} > ${gzipped}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source}
    COMMENT "Compressing ${source}")
  add_custom_target(gzipped_${name} ALL DEPENDS ${gzipped})
  install(FILES ${gzipped} DESTINATION ${destination})
endfunction()
if(GZIP)
  # The package is made from quav's own tree, so it is a native one: its version is quav's with
  # no revision of its own, and its changelog, in Debian's form, is quav's.
  quav_gzipped(data/changelog ${CMAKE_INSTALL_DOCDIR})
  if(QUAV_BUILD_UI)
    quav_gzipped(data/quav.1 ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()
# help2man runs quav-scan for its --help, which a cross build cannot run directly; the page is
# the same on every architecture.
if(HELP2MAN AND GZIP AND NOT CMAKE_CROSSCOMPILING)
  set(man ${CMAKE_CURRENT_BINARY_DIR}/quav-scan.1)
  add_custom_command(
    OUTPUT ${man}.gz
    COMMAND ${HELP2MAN} --no-info --section=1
            "--name=harvest e-mail addresses and other delimited strings from text files"
            --include=${CMAKE_CURRENT_SOURCE_DIR}/data/quav-scan.h2m --output=${man}
            $<TARGET_FILE:quav-scan>
    COMMAND ${GZIP} -9nf ${man}
    DEPENDS quav-scan ${CMAKE_CURRENT_SOURCE_DIR}/data/quav-scan.h2m
    COMMENT "Writing the quav-scan man page")
  add_custom_target(man_page ALL DEPENDS ${man}.gz)
  install(FILES ${man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man or gzip not found, or a cross build: no man page for quav-scan")
endif()
if(NOT GZIP)
  message(STATUS "gzip not found: no man page for quav and no changelog")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quav)
set(CPACK_PACKAGE_VENDOR "Dravel")
set(CPACK_PACKAGE_CONTACT "Dravel <quav@dravel.it>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "harvests e-mail addresses and other delimited strings from text files")
set(CPACK_PACKAGE_DESCRIPTION
    "quav finds each occurrence of a search word in a text file (by default @),
steps back to a start character and ahead to the first of up to ten
terminators, and lists the strings cut out this way, sorted and counted,
ready to be saved one per line. With the defaults these are the e-mail
addresses of the file.

This package holds the window, quav (Qt 6, its controls in Italian), and the
command line, quav-scan, for scripts and batches: many files and folders at
once, compressed files and archives, mailboxes read as mail, and a mode that
lists every e-mail address whose top-level domain is on the public suffix
list.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The dependencies are the Debian runtime packages of the libraries the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Recommended, one a line: publicsuffix, whose list of public suffixes libpsl reads instead of
# its own built-in one when the file is the newer; bash-completion, without which the bash
# completion installed is never loaded.
list(APPEND quav_deb_recommends publicsuffix)
list(APPEND quav_deb_recommends bash-completion)
list(JOIN quav_deb_recommends ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
include(CPack)
