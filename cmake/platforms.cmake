# Which platform (src/platform/platform.h) each build of the card code gets:
# the one place that says so. Every target that holds the card and port code
# calls morvante_card_code(TARGET PLATFORM), which links morvante_core (the
# card and port sources, their include folders and definitions) and adds the
# one platform's files, and what they need, to the target.
#
#   platform              files                                    built into
#   win32                 src/platform/win32.cpp                   MORVANTEPORTIO.DLL (DllMain starts it)
#   linux                 src/platform/linux.cpp, elf_load.cpp     libmorvanteportio.so: ioperm, /dev/port
#   linux_on_fake_system  src/platform/linux.cpp on a fake of its  linux_platform_tests
#                         system calls (tests/linux/fake_linux_sys.cpp)
#   simulated             sim/platform_sim.cpp, elf_load.cpp       libmorvanteportio-sim.so, sim_platform_tests
#   fake                  tests/fake_platform.cpp                  morvante_tests (and the x87 suite)
#   fuzz                  tests/fuzz/fuzz_calls.cpp (a scripted     fuzz_calls, fuzz_calls_corpus
#                         bus, with the checks that read it)
#   ideal_card            benchmarks/ideal_card.cpp (an ideal card) morvante_benchmark, mean_accuracy
set(morvante_platform_win32 src/platform/win32.cpp)
set(morvante_platform_linux src/platform/linux.cpp src/platform/elf_load.cpp)
set(morvante_platform_linux_libraries morvante_port_access morvante_linux_sys)
set(morvante_platform_linux_on_fake_system src/platform/linux.cpp tests/linux/fake_linux_sys.cpp)
set(morvante_platform_linux_on_fake_system_libraries morvante_port_access)
set(morvante_platform_simulated sim/platform_sim.cpp src/platform/elf_load.cpp)
set(morvante_platform_simulated_libraries morvante_simcard)
set(morvante_platform_fake tests/fake_platform.cpp)
set(morvante_platform_fuzz tests/fuzz/fuzz_calls.cpp)
set(morvante_platform_fuzz_libraries morvante_simcard)
set(morvante_platform_ideal_card benchmarks/ideal_card.cpp)

function(morvante_card_code target platform)
    if(NOT DEFINED morvante_platform_${platform})
        message(FATAL_ERROR "morvante_card_code(${target}): no platform named ${platform}")
    endif()
    list(TRANSFORM morvante_platform_${platform} PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE files)
    target_sources(${target} PRIVATE ${files})
    target_link_libraries(${target} PRIVATE morvante_core ${morvante_platform_${platform}_libraries})
endfunction()

# The Linux platform's port-access decision (ioperm, else /dev/port, else
# none) and its explanation in words, over the seam of its system calls
# (src/platform/linux_sys.h). The Linux card library takes the decision when
# it is loaded; adcread and the tests take it again to say which path the
# library took and why. Whoever links it links one side of the seam too:
# morvante_linux_sys (the real calls) or the tests' fake.
if(NOT WIN32)
    add_library(morvante_port_access STATIC EXCLUDE_FROM_ALL
        src/platform/linux_decision.cpp
        src/platform/linux_reason.cpp)
    target_include_directories(morvante_port_access PUBLIC src)
    target_link_libraries(morvante_port_access PRIVATE morvante_library_flags)
    set_target_properties(morvante_port_access PROPERTIES CXX_VISIBILITY_PRESET hidden)

    add_library(morvante_linux_sys STATIC EXCLUDE_FROM_ALL src/platform/linux_sys.cpp)
    target_include_directories(morvante_linux_sys PUBLIC src)
    target_link_libraries(morvante_linux_sys PRIVATE morvante_library_flags)
    set_target_properties(morvante_linux_sys PROPERTIES CXX_VISIBILITY_PRESET hidden)
endif()
