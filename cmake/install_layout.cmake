# The program as installed, laid out as the host expects it: the host, and
# beside it data/ with the module it loads. On Linux in /opt/lumora with a
# menu entry and icon, packaged as a .deb (make package); on Windows the
# prefix of cmake --install, with the TUN service's programs beside the host.
# The proxy core is not shipped: the user puts it beside the host or names it
# with MIHOMO_PATH (README).

# Folders every user can enter and read, whatever the umask of whoever
# builds or installs: under umask 077 /opt/lumora would be its builder's
# alone. (Files get their modes from install() itself; the folders above the
# last one of a destination follow the umask, so the package's are set again
# before it is packed, by package_modes.cmake.)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS lumora RUNTIME DESTINATION ${LUMORA_INSTALL_DIR})
install(TARGETS app LIBRARY DESTINATION ${LUMORA_INSTALL_DIR}/data)

if(WIN32)
    install(TARGETS tunwarden tunwarden_install tunwarden_uninstall
        RUNTIME DESTINATION ${LUMORA_INSTALL_DIR})
    # Every library the vcpkg manifest built, beside lumora.exe where the
    # module's imports are looked for (among them libssl, which only Qt's TLS
    # plugin loads); windeployqt then adds Qt's plugins and QML imports.
    if(DEFINED VCPKG_INSTALLED_DIR)
        install(DIRECTORY "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/bin/"
            DESTINATION ${LUMORA_INSTALL_DIR} FILES_MATCHING PATTERN "*.dll")
    endif()
    return()
endif()

install(FILES ${PROJECT_SOURCE_DIR}/host/resources/lumora.desktop DESTINATION usr/share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/host/resources/lumora.png DESTINATION usr/share/icons/hicolor/256x256/apps)
# lumora on the PATH; the host finds data/ through /proc/self/exe, past the
# link. Relative, so that it also holds under another install prefix.
file(CREATE_LINK ../../${LUMORA_INSTALL_DIR}/lumora ${CMAKE_BINARY_DIR}/usr_bin_lumora SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/usr_bin_lumora DESTINATION usr/bin RENAME lumora)

# The .deb: the version the client reports, dependencies from the libraries
# it links (dpkg-shlibdeps) plus the QML modules its views import, which no
# linker sees.
set(_lumora_version_file ${PROJECT_SOURCE_DIR}/app/helpers/app_version.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lumora_version_file})
file(STRINGS ${_lumora_version_file} _lumora_version_line REGEX "built = \"")
string(REGEX MATCH "\"([^\"]+)\"" _ "${_lumora_version_line}")
set(CPACK_PACKAGE_VERSION "${CMAKE_MATCH_1}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumora)
set(CPACK_PACKAGE_VENDOR Lumora)
set(CPACK_PACKAGE_CONTACT Lumora)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop VPN client")
set(CPACK_PACKAGE_DESCRIPTION "Sign in to your account of the VPN service, press one button, and \
the machine's traffic goes through one of the service's proxy nodes. Needs the proxy core \
mihomo, installed as /opt/lumora/mihomo-linux-amd64 or named by MIHOMO_PATH.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qml6-module-qtquick, qml6-module-qtquick-controls, \
qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-shapes, \
qml6-module-qtquick-window, qml6-module-qtqml-workerscript")
# The Chinese texts' font; gsettings for the GNOME proxy settings; the window
# on a Wayland desktop (X11 through XWayland otherwise).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, libglib2.0-bin, qt6-wayland")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_modes.cmake)
include(CPack)
