# The installed layout (cmake --install, with DESTDIR and a prefix). The
# programs go under the prefix; what the agent finds at fixed places goes
# to those places whatever the prefix (common/paths.h): the configuration
# folder, the counter group files, and the message catalog where the C
# library's catopen looks without NLSPATH.
include(GNUInstallDirs)

set(OMBRIX_CONF_DIR /etc/opt/tavix/ombrix)  # kConfigPath's folder
set(OMBRIX_GROUP_DIR /opt/tavix/ombrix)     # kCounterGroupDir
# Without NLSPATH, catopen searches /usr/share/locale/%l/LC_MESSAGES/%N
# among others, %l being the language of LANG: "C" when LANG is unset, C
# or C.UTF-8, "en" for the English locales.
set(OMBRIX_CATALOG_LANGUAGES C en CACHE STRING "Languages under /usr/share/locale that get the message catalog")
set(OMBRIX_SYSTEMD_UNIT_DIR lib/systemd/system CACHE PATH "Where the morvek unit goes, under the prefix")

install(TARGETS morvek rekonf DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS morvek-query morvek-exporter morvek-top DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(language ${OMBRIX_CATALOG_LANGUAGES})
  install(FILES ${CMAKE_BINARY_DIR}/share/nls/qpfombrix.cat DESTINATION /usr/share/locale/${language}/LC_MESSAGES)
endforeach()

# Every counter group file data/ holds, found again at each build.
file(GLOB_RECURSE OMBRIX_GROUP_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/data/pmgroups*.txt)
if(OMBRIX_GROUP_FILES)
  install(FILES ${OMBRIX_GROUP_FILES} DESTINATION ${OMBRIX_GROUP_DIR})
endif()

install(FILES data/ombrix.conf.example data/ombrix.pam.example data/morvek-exporter.conf.example
  data/morvek-exporter-web.yml.example
  DESTINATION ${OMBRIX_CONF_DIR})

# The units name the programs by the prefix given at install time: each is
# made then, in the build tree, and installed from there like any other
# file, so that the install manifest lists it.
set(unit_dir ${OMBRIX_SYSTEMD_UNIT_DIR})
if(NOT IS_ABSOLUTE ${unit_dir})
  set(unit_dir "\${CMAKE_INSTALL_PREFIX}/${unit_dir}")
endif()
install(CODE "
  set(OMBRIX_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(OMBRIX_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  foreach(unit morvek.service morvek-exporter.service)
    configure_file(\"${CMAKE_SOURCE_DIR}/data/\${unit}.in\" \"${CMAKE_BINARY_DIR}/units/\${unit}\" @ONLY)
    file(INSTALL DESTINATION \"${unit_dir}\" TYPE FILE FILES \"${CMAKE_BINARY_DIR}/units/\${unit}\")
  endforeach()
")

# The agent keeps its message log open for the whole run; logrotate copies
# and truncates it.
install(FILES data/ombrix.logrotate DESTINATION /etc/logrotate.d RENAME ombrix)

install(FILES data/man/morvek.8 data/man/rekonf.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES data/man/morvek-query.1 data/man/morvek-exporter.1 data/man/morvek-top.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES data/grafana/ombrix-dashboard.json DESTINATION ${CMAKE_INSTALL_DATADIR}/ombrix/grafana)
