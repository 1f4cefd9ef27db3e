# SPDX-License-Identifier: MIT
# Installation as a Debian program: the programs in bin, the icon library in a
# folder of the suite's own under the multiarch lib folder, where only the
# window program looks, and the documents, units and settings folder beside
# them. cpack -G DEB turns it into norvanta-actualizar_<version>_<arch>.deb.
include(GNUInstallDirs)

# GNUInstallDirs names the multiarch folder only for the /usr prefix; the
# suite's folder sits under it whatever prefix the build was configured with.
if(CMAKE_LIBRARY_ARCHITECTURE)
    set(NVT_PRIVATE_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/norvanta)
else()
    set(NVT_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/norvanta)
endif()
set(nvtDocDir ${CMAKE_INSTALL_DATAROOTDIR}/doc/norvanta-actualizar)

# The programs.
set(nvtPrograms actualizar-consola nvt-registro nvt-publicar Actualizar)
install(TARGETS ${nvtPrograms} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS NvtIconos LIBRARY DESTINATION ${NVT_PRIVATE_LIBDIR} NAMELINK_SKIP)

# The controls load the icon library by its plain name from inside Qt, and the
# dynamic loader reads only the executable's DT_RPATH for a load requested by
# another library (a DT_RUNPATH serves the executable's own needs alone): so the
# window program carries its path as an RPATH, relative to where it is installed.
file(RELATIVE_PATH nvtBinToLib /${CMAKE_INSTALL_BINDIR} /${NVT_PRIVATE_LIBDIR})
set_target_properties(Actualizar PROPERTIES INSTALL_RPATH "$ORIGIN/${nvtBinToLib}")
target_link_options(Actualizar PRIVATE -Wl,--disable-new-dtags)

# Man pages, written in roff in docs/man, installed gzipped without a timestamp
# so the package is reproducible. They are in Spanish, like the programs, and
# sit in the main section so that man finds them in every locale.
find_program(NVT_GZIP gzip REQUIRED)
set(nvtManPages actualizar-consola.1 nvt-registro.1 nvt-publicar.1 Actualizar.1)
set(nvtCompressed)
foreach(page IN LISTS nvtManPages)
    set(gz ${PROJECT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${gz} COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                       COMMAND ${NVT_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/docs/man/${page} > ${gz}
                       DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page})
    list(APPEND nvtCompressed ${gz})
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
set(changelogGz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelogGz}
                   COMMAND ${NVT_GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/packaging/changelog > ${changelogGz}
                   DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog)
add_custom_target(nvt_install_files ALL DEPENDS ${nvtCompressed} ${changelogGz})
install(FILES ${nvtCompressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${changelogGz} DESTINATION ${nvtDocDir})

# The window's desktop entry (hidden from menus: it needs the group) and its
# icon, Tango's system-software-update from Debian's theme.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/norvanta-actualizar.desktop
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
set(nvtTangoApps /usr/share/icons/Tango)
foreach(size 16 32)
    install(FILES ${nvtTangoApps}/${size}x${size}/apps/system-software-update.png
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps
            RENAME norvanta-actualizar.png)
endforeach()
install(FILES ${nvtTangoApps}/scalable/apps/system-software-update.svg
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps RENAME norvanta-actualizar.svg)

# The nightly update, installed but off until an administrator enables it for a group.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/actualizar@.service ${PROJECT_SOURCE_DIR}/packaging/actualizar@.timer
        DESTINATION lib/systemd/system)

# The suite's shared settings folder (ProgramData.xml): root's, mode 0755, so
# every user reads the installation records and only the updater run by root
# (the timer, an administrator) changes them. The programs look in /var/lib
# whatever the prefix (NORVANTA_COMMON_APPDATA moves it), so the path is fixed.
install(DIRECTORY DESTINATION /var/lib/Norvanta
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                              WORLD_EXECUTE)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME norvanta-actualizar)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvanta-actualizar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Equipo Norvanta <soporte@norvanta.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "actualizador de los programas Norvanta")
set(CPACK_PACKAGE_DESCRIPTION
    "Actualizar lee el registro de instalación de un grupo de programas Norvanta,
trae la lista de módulos del sitio de actualización o del servidor de la red
local e instala cada módulo que tenga una versión más nueva. Incluye la
ventana Actualizar, el actualizador de consola actualizar-consola, la
herramienta nvt-registro y un temporizador de systemd para la noche.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What shlibdeps cannot see: the icon library is loaded at run time, and the
# window needs Spanish Qt dialogs and the fonts it draws with.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n, fonts-liberation2, fonts-wine, fontconfig")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
