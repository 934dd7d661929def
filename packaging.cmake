# Installing and packaging: the two programs, the desktop entry, the icon, the man page of
# quav-scan made from its --help, its shell completions, and a Debian package through CPack.
include(GNUInstallDirs)

install(TARGETS quav-scan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Shell completions where Debian's bash-completion, zsh and fish look for those of packages.
install(FILES data/completions/quav-scan.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quav-scan)
install(FILES data/completions/_quav-scan
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES data/completions/quav-scan.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
if(QUAV_BUILD_UI)
  install(TARGETS quav RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES data/it.dravel.quav.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES data/it.dravel.quav.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

find_program(HELP2MAN help2man)
find_program(GZIP gzip)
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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quav)
set(CPACK_PACKAGE_VENDOR "Dravel")
set(CPACK_PACKAGE_CONTACT "Dravel <quav@dravel.it>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "harvests e-mail addresses and other delimited strings from text files")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The dependencies are the Debian runtime packages of the libraries the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The bash completion installed is read only where bash-completion loads it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
include(CPack)
