# The Debian package: `cpack -G DEB` in a build configured by scripts/package.
# Expects cmake/Install.cmake to have been included.

# The copyright file and the changelog go where Debian policy wants them.
install(FILES ${VANTOREL_PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vantorel)
vantorel_gzip(${VANTOREL_PACKAGING_DIR}/changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_target(vantorel_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vantorel)

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME vantorel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Vantorel developers")
set(CPACK_PACKAGE_CONTACT "Vantorel maintainers <maintainers@vantorel.app>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://vantorel.app/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray assistant for brand visibility on AI search engines")
set(CPACK_PACKAGE_DESCRIPTION
  "Vantorel shows a Peec AI project's visibility, share of voice and sentiment
with their week-over-week changes, the top recommended action, and a chat
answered by Anthropic's cloud API or a local model working with live Peec AI
data. Routines send a brief about a project as a desktop notification, daily
or weekly. A command line reaches everything the tray does.")
# Compiled-in paths and the package agree on the prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${CPACK_PACKAGE_HOMEPAGE_URL})
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Linked libraries: read from the binaries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Credentials live in the Secret Service, which one of these provides.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc | libkf5wallet-bin")

# What is loaded at run time rather than linked, and so invisible to
# dpkg-shlibdeps: the QML modules the interface imports (found by
# qmlimportscanner), the Qt plugins and the libraries below.
# cmake/PackagingDepends.cmake, run by cpack, turns them into the packages
# that hold them.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackagingDepends.cmake)
set(CPACK_VANTOREL_QML_DIR ${PROJECT_SOURCE_DIR}/src/app/qml)
set(CPACK_VANTOREL_QMLIMPORTSCANNER ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_LIBEXECS}/qmlimportscanner)
set(CPACK_VANTOREL_QML_IMPORT_PATH ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_QML})
set(CPACK_VANTOREL_PLUGIN_DIR ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS})
set(CPACK_VANTOREL_PLUGINS
  sqldrivers/libqsqlite.so    # the store
  imageformats/libqsvg.so     # the tray and window icons
)
# Loaded by the keychain on the first credential access.
set(CPACK_VANTOREL_LIBRARIES ${LIBSECRET_LIBDIR}/libsecret-1.so.0)

include(CPack)
