# Install locations and packages, set once for every folder's install rules.
#
# Where an install puts things, relative to the prefix: the plug-in folder's
# runtime files (hosts copy them into a writable plug-in folder of their
# own), the zopsters shipped with zophost, and the host developer's kit.
# zophost finds the first two relative to its own executable.
include(GNUInstallDirs)
set(ZOP_INSTALL_PLUGINDIR lib/zopsters CACHE STRING "Installed plug-in runtime files, relative to the prefix")
set(ZOP_INSTALL_BUNDLEDDIR ${CMAKE_INSTALL_DATADIR}/zophost/zopsters)
set(ZOP_INSTALL_CMAKEDIR ${CMAKE_INSTALL_DATADIR}/cmake/Zopsters)
set(ZOP_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_DATADIR}/pkgconfig)
# The Debian package of each install component, and its documentation folder.
set(ZOP_PACKAGE_MAINTAINER "Norvane Zopsters Team <zopsters@norvane.example>")
set(ZOP_PACKAGE_runtime zopsters-plugin)
set(ZOP_PACKAGE_dev zopsters-dev)
set(ZOP_PACKAGE_zophost zophost)
foreach(component runtime dev zophost)
  set(ZOP_INSTALL_DOCDIR_${component} ${CMAKE_INSTALL_DATADIR}/doc/${ZOP_PACKAGE_${component}})
endforeach()

# zop_install_man_page(<file> <component>): installs a manual page compressed,
# as Debian wants it, into the section its file name ends in (zophost.1 ->
# man1).
function(zop_install_man_page file component)
  get_filename_component(name ${file} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${compressed} COMMAND sh -c "gzip -9nc '${file}' > '${compressed}'" DEPENDS ${file}
                     VERBATIM)
  add_custom_target(man_${name} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()
