# Debian packages, one per install component (scripts/package.sh):
#   zopsters-plugin  the plug-in runtime files (module, managed assemblies,
#                    helpers, compiler worker)
#   zopsters-dev     the host developer's kit (headers, CMake package,
#                    pkg-config file, host guide, minimal host example)
#   zophost          the reference host, its tools and the demo site
# The libraries the native files link are found by dpkg-shlibdeps; the
# managed runtime pieces the plug-in loads by name are listed here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zopsters)
set(CPACK_PACKAGE_VENDOR Norvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZOP_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev zophost)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZOP_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The runtime executes helpers and the compiler worker with mono, compiles
# zopsters with mcs against these class libraries (manager/compiler.cpp) and
# starts the 4.5 profile in the host's process.
set(ZOP_MANAGED_DEPENDS
  mono-runtime mono-mcs libmono-corlib4.5-cil libmono-system4.0-cil libmono-system-xml4.0-cil
  libmono-system-web4.0-cil libmono-system-windows-forms4.0-cil)
list(JOIN ZOP_MANAGED_DEPENDS ", " ZOP_MANAGED_DEPENDS)
set(ZOP_SAME_VERSION "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZOP_PACKAGE_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${ZOP_MANAGED_DEPENDS}")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "zopsters manager plug-in, runtime files
The plug-in module a download manager loads into its process, with its
managed assemblies, helper processes and compiler worker. It compiles
site-specific downloaders (zopsters) written in C# at run time and presents
them to the host.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${ZOP_PACKAGE_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ZOP_PACKAGE_runtime} ${ZOP_SAME_VERSION}")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION "zopsters manager plug-in, host developer's kit
The interface headers a host compiles against, a CMake package
(find_package(Zopsters)) and a pkg-config file naming the installed plug-in
module, the host guide and a minimal host example.")

set(CPACK_DEBIAN_ZOPHOST_PACKAGE_NAME ${ZOP_PACKAGE_zophost})
set(CPACK_DEBIAN_ZOPHOST_PACKAGE_DEPENDS "${ZOP_PACKAGE_runtime} ${ZOP_SAME_VERSION}")
set(CPACK_COMPONENT_ZOPHOST_DESCRIPTION "command-line download manager hosting the zopsters plug-in
zophost loads the zopsters manager plug-in as a desktop download manager
does, downloads through its zopsters, and helps write and try new ones.
Ships with a local demo file-hosting site and its zopster, zopreg for the
plug-in's settings store and zopencode for enciphering zopster sources.")

include(CPack)
