# The manual pages, each made from one source so that it cannot drift from
# it: adcread(1) and adcserve(1) from their `--help` and `--version`
# (help2man; adcserve's with a few paragraphs of its own, adcserve.h2m), and
# morvanteportio(3) from docs/morvanteportio.3.md (pandoc), which names the
# header's six prototypes (a test holds them to the header). Installed into
# share/man, gzipped by the Debian packaging.
find_program(HELP2MAN help2man REQUIRED)
find_program(PANDOC pandoc REQUIRED)
set(MORVANTE_MAN_DIR ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${MORVANTE_MAN_DIR})

add_custom_command(OUTPUT ${MORVANTE_MAN_DIR}/adcread.1
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --name "records the A/D card's channels"
            --output ${MORVANTE_MAN_DIR}/adcread.1 $<TARGET_FILE:adcread>
    DEPENDS adcread
    COMMENT "adcread(1), from adcread --help"
    VERBATIM)

configure_file(${CMAKE_SOURCE_DIR}/docs/morvanteportio.3.md ${MORVANTE_MAN_DIR}/morvanteportio.3.md @ONLY)
add_custom_command(OUTPUT ${MORVANTE_MAN_DIR}/morvanteportio.3
    COMMAND ${PANDOC} --standalone --from markdown --to man ${MORVANTE_MAN_DIR}/morvanteportio.3.md
            --output ${MORVANTE_MAN_DIR}/morvanteportio.3
    DEPENDS ${MORVANTE_MAN_DIR}/morvanteportio.3.md
    COMMENT "morvanteportio(3), from docs/morvanteportio.3.md"
    VERBATIM)
add_custom_command(OUTPUT ${MORVANTE_MAN_DIR}/adcserve.1
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --name "the A/D card as a SCPI instrument on the network"
            --include ${CMAKE_SOURCE_DIR}/tools/adcserve/adcserve.h2m
            --output ${MORVANTE_MAN_DIR}/adcserve.1 $<TARGET_FILE:adcserve>
    DEPENDS adcserve ${CMAKE_SOURCE_DIR}/tools/adcserve/adcserve.h2m
    COMMENT "adcserve(1), from adcserve --help"
    VERBATIM)
add_custom_target(man_pages ALL DEPENDS ${MORVANTE_MAN_DIR}/adcread.1 ${MORVANTE_MAN_DIR}/adcserve.1
                                       ${MORVANTE_MAN_DIR}/morvanteportio.3)

install(FILES ${MORVANTE_MAN_DIR}/adcread.1 ${MORVANTE_MAN_DIR}/adcserve.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${MORVANTE_MAN_DIR}/morvanteportio.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
