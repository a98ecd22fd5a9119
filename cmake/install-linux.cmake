# What `cmake --install` puts where on Linux (GNUInstallDirs), which the
# Debian packages (debian/, built with dpkg-buildpackage) split between them:
#   include/morvanteportio.h
#   LIBDIR/libmorvanteportio.so.1 (-> .so.1.1.0, and the .so link)   the real card
#   LIBDIR/libmorvanteportio-sim.so.1 (likewise)                     the simulated card
#   bin/adcread, bin/adcserve
#   MORVANTE_SYSTEMD_UNIT_DIR/adcserve.service  (default lib/systemd/system under the prefix)
#   LIBDIR/cmake/MorvantePortIO/   find_package(MorvantePortIO 1.1): MorvantePortIO::morvanteportio,
#                                  MorvantePortIO::morvanteportio-sim
#   LIBDIR/pkgconfig/morvanteportio.pc, morvanteportio-sim.pc
#   share/doc/morvanteportio/      README.md, CHANGELOG.md, LICENSE, copyright
#   share/man/man1/adcread.1, adcserve.1, share/man/man3/morvanteportio.3    (cmake/man-pages.cmake)
# The package config and the .pc files find the rest relative to themselves,
# so the tree works wherever it is installed or unpacked. adcread finds its
# libraries from bin/ the same way, but with raised privileges it loads only
# CMAKE_INSTALL_FULL_LIBDIR's: configure with the prefix the tree will have
# (the native preset: /usr, as the Debian packages).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

foreach(lib morvanteportio morvanteportio-sim)
    target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
install(TARGETS morvanteportio morvanteportio-sim EXPORT MorvantePortIOTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS adcread adcserve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# adcserve's systemd unit, naming the installed program. Debian's packages
# put it in /lib/systemd/system, where systemd and dh_installsystemd look.
set(MORVANTE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Where adcserve.service is installed (relative: under the prefix)")
set(ADCSERVE_PATH ${CMAKE_INSTALL_FULL_BINDIR}/adcserve)
configure_file(tools/adcserve/adcserve.service.in ${CMAKE_BINARY_DIR}/package/adcserve.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/adcserve.service DESTINATION ${MORVANTE_SYSTEMD_UNIT_DIR})
install(FILES ${MORVANTE_INCLUDE_DIR}/morvanteportio.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/MorvantePortIO)
install(EXPORT MorvantePortIOTargets NAMESPACE MorvantePortIO:: DESTINATION ${package_dir})
configure_package_config_file(cmake/MorvantePortIOConfig.cmake.in
    ${CMAKE_BINARY_DIR}/package/MorvantePortIOConfig.cmake INSTALL_DESTINATION ${package_dir})
# 1.x takes any 1.y with y at least what the host asks for; 2.0 would break the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/MorvantePortIOConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/MorvantePortIOConfig.cmake
              ${CMAKE_BINARY_DIR}/package/MorvantePortIOConfigVersion.cmake
        DESTINATION ${package_dir})

# pkg-config: prefix is found from the .pc file's own folder.
file(RELATIVE_PATH MORVANTE_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" MORVANTE_PC_TO_PREFIX "${MORVANTE_PC_TO_PREFIX}")
foreach(pc morvanteportio morvanteportio-sim)
    if(pc STREQUAL "morvanteportio")
        set(MORVANTE_PC_DESCRIPTION "Driver library for the two-channel 12-bit A/D card at I/O ports 0x280..0x284")
    else()
        set(MORVANTE_PC_DESCRIPTION "The same library on the simulated card, for work without the card")
    endif()
    set(MORVANTE_PC_LIBRARY ${pc})
    configure_file(cmake/morvanteportio.pc.in ${CMAKE_BINARY_DIR}/package/${pc}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/package/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(FILES README.md CHANGELOG.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
