# What `cmake --install` lays out: vuskd in sbin, vuskacct in bin, the man pages, the
# example configuration and README under the documentation directory, the systemd unit and
# the sysusers.d entry of the user it runs as.
include(GNUInstallDirs)

set(VUSK_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Directory for vuskd.service (relative to the install prefix, or absolute)")
set(VUSK_SYSUSERSDIR "lib/sysusers.d" CACHE STRING
    "Directory for vuskd.conf, the service's system user (relative to the install prefix, or absolute)")

install(TARGETS vuskd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS vuskacct RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/man/vuskd.8 ${CMAKE_SOURCE_DIR}/man/vuskacct.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/dist/vuskd.cfg ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the installed daemon, so it is written at install time, when the prefix
# given to `cmake --install --prefix` is known.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SBINDIR}")
    set(vusk_sbindir "${CMAKE_INSTALL_SBINDIR}")
else()
    set(vusk_sbindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}")
endif()
install(CODE "
    set(VUSKD_PATH \"${vusk_sbindir}/vuskd\")
    configure_file(\"${CMAKE_SOURCE_DIR}/dist/vuskd.service.in\"
                   \"${CMAKE_BINARY_DIR}/vuskd.service\" @ONLY)")
install(FILES ${CMAKE_BINARY_DIR}/vuskd.service DESTINATION ${VUSK_SYSTEMD_UNITDIR})
install(FILES ${CMAKE_SOURCE_DIR}/dist/vuskd.sysusers DESTINATION ${VUSK_SYSUSERSDIR} RENAME vuskd.conf)
