# The host developer's kit: the public headers, a CMake package
# (find_package(Zopsters) -> Zopsters::Zopsters) and a pkg-config file
# (zopsters.pc), both relocatable and both naming the installed plug-in
# module; and the documents of each install component.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zop DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
        FILES_MATCHING PATTERN "*.h")

# The module's file name comes from its target; the templates are configured
# first and then given the generator expressions' values.
set(ZOP_MODULE_FILE "$<TARGET_FILE_NAME:zop_plugin_module>")
set(kit ${PROJECT_BINARY_DIR}/kit)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZopstersConfig.cmake.in ${kit}/ZopstersConfig.cmake.in
  INSTALL_DESTINATION ${ZOP_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR ZOP_INSTALL_PLUGINDIR)
file(GENERATE OUTPUT ${kit}/ZopstersConfig.cmake INPUT ${kit}/ZopstersConfig.cmake.in)
write_basic_package_version_file(${kit}/ZopstersConfigVersion.cmake COMPATIBILITY SameMajorVersion
                                 ARCH_INDEPENDENT)
install(FILES ${kit}/ZopstersConfig.cmake ${kit}/ZopstersConfigVersion.cmake
        DESTINATION ${ZOP_INSTALL_CMAKEDIR} COMPONENT dev)

configure_file(${CMAKE_CURRENT_LIST_DIR}/zopsters.pc.in ${kit}/zopsters.pc.in @ONLY)
file(GENERATE OUTPUT ${kit}/zopsters.pc INPUT ${kit}/zopsters.pc.in)
install(FILES ${kit}/zopsters.pc DESTINATION ${ZOP_INSTALL_PKGCONFIGDIR} COMPONENT dev)

# Documents: the host developer's with the kit, the zopster author's and the
# operator's with zophost. Every component carries the copyright notice and
# the change log a Debian package needs.
install(FILES
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/docs/host-guide.md
  ${PROJECT_SOURCE_DIR}/docs/boundary.md
  ${PROJECT_SOURCE_DIR}/docs/architecture.md
  ${PROJECT_SOURCE_DIR}/docs/platform.md
  ${PROJECT_SOURCE_DIR}/docs/ipc.md
  DESTINATION ${ZOP_INSTALL_DOCDIR_dev} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/minimal-host DESTINATION ${ZOP_INSTALL_DOCDIR_dev}/examples
        COMPONENT dev)
install(FILES
  ${PROJECT_SOURCE_DIR}/docs/writing-zopsters.md
  ${PROJECT_SOURCE_DIR}/docs/compiling.md
  ${PROJECT_SOURCE_DIR}/docs/zophost-get-recording.txt
  DESTINATION ${ZOP_INSTALL_DOCDIR_zophost} COMPONENT zophost)

string(TIMESTAMP ZOP_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${kit}/changelog @ONLY)
execute_process(COMMAND gzip -9nc INPUT_FILE ${kit}/changelog OUTPUT_FILE ${kit}/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)
foreach(component runtime dev zophost)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${kit}/changelog.gz
          DESTINATION ${ZOP_INSTALL_DOCDIR_${component}} COMPONENT ${component})
endforeach()
