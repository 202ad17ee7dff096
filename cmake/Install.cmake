# What `cmake --install` (and so the Debian package) puts where: the
# executables and the desktop integration a packaged program brings along.
include(GNUInstallDirs)

# Directories made by the install are 0755 whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(VANTOREL_DESKTOP_DIR ${PROJECT_SOURCE_DIR}/src/app/desktop)
set(VANTOREL_ICONS_DIR ${PROJECT_SOURCE_DIR}/src/app/icons)
set(VANTOREL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS vantorel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# `vantorel` execs these two; nobody starts them from PATH.
install(TARGETS vantorel-cli RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vantorel)
# Beside the command line, which loads it to post a notification.
install(TARGETS vantorel-notifications LIBRARY DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vantorel)
if(TARGET vantorel-tray)
  install(TARGETS vantorel-tray RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vantorel)
endif()
# Where the tray looks for its Qt Wayland shell integration: plugins/ beside it.
if(TARGET vantorel-layer-shell)
  install(TARGETS vantorel-layer-shell
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vantorel/plugins/wayland-shell-integration)
endif()

install(FILES ${VANTOREL_DESKTOP_DIR}/app.vantorel.Vantorel.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${VANTOREL_DESKTOP_DIR}/app.vantorel.Vantorel.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${VANTOREL_ICONS_DIR}/app.vantorel.Vantorel.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${VANTOREL_ICONS_DIR}/app.vantorel.Vantorel-symbolic.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/symbolic/apps)

# Manual pages are installed compressed, without a name or time stamp in the
# gzip header so that two builds give the same bytes.
find_program(VANTOREL_GZIP gzip REQUIRED)
function(vantorel_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${VANTOREL_GZIP} -9nc ${input} > ${output}
    DEPENDS ${input} VERBATIM)
endfunction()
vantorel_gzip(${VANTOREL_PACKAGING_DIR}/vantorel.1 ${CMAKE_CURRENT_BINARY_DIR}/vantorel.1.gz)
add_custom_target(vantorel_manual ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/vantorel.1.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vantorel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Completion scripts are written by the command line from its own command
# table, so they cannot fall behind it; each goes to its shell's place for
# completions shipped by packages.
set(VANTOREL_COMPLETIONS_DIR ${CMAKE_BINARY_DIR}/completions)
set(_vantorel_completions)
foreach(_shell_file bash:vantorel.bash zsh:_vantorel fish:vantorel.fish)
  string(REPLACE ":" ";" _pair ${_shell_file})
  list(GET _pair 0 _shell)
  list(GET _pair 1 _file)
  add_custom_command(OUTPUT ${VANTOREL_COMPLETIONS_DIR}/${_file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VANTOREL_COMPLETIONS_DIR}
    COMMAND $<TARGET_FILE:vantorel-cli> completion ${_shell} > ${VANTOREL_COMPLETIONS_DIR}/${_file}
    DEPENDS vantorel-cli VERBATIM)
  list(APPEND _vantorel_completions ${VANTOREL_COMPLETIONS_DIR}/${_file})
endforeach()
add_custom_target(vantorel_completions ALL DEPENDS ${_vantorel_completions})
install(FILES ${VANTOREL_COMPLETIONS_DIR}/vantorel.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vantorel)
install(FILES ${VANTOREL_COMPLETIONS_DIR}/_vantorel
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${VANTOREL_COMPLETIONS_DIR}/vantorel.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
