# The sources of the tools' libraries, listed once: tools/CMakeLists.txt
# builds the libraries from them, and the fuzz build (tests/fuzz), which
# compiles them with its own instrumentation, lists them from here too.
# Paths are from tools/; each system's files are added where they are built.
set(morvante_common_sources common/schedule.cpp common/text.cpp common/option_number.cpp)
set(morvante_common_posix_sources common/threads_posix.cpp common/stop_posix.cpp)
set(morvante_common_win32_sources common/threads_win32.cpp common/stop_win32.cpp)
set(morvante_bench_file_sources bench_file/scale.cpp bench_file/bench.cpp bench_file/edit.cpp bench_file/toml_text.cpp
    bench_file/trigger.cpp bench_file/fit.cpp)
# What a run writes, and the run: the forms, the parts and their names, the
# captures and markers, the output files, a recording read back.
set(morvante_recording_sources recording/formats.cpp recording/sheet.cpp recording/parts.cpp recording/captures.cpp
    recording/markers.cpp recording/recorded.cpp recording/run.cpp)
set(morvante_recording_posix_sources recording/files_posix.cpp recording/sheet_posix.cpp)
set(morvante_recording_win32_sources recording/files_win32.cpp recording/sheet_win32.cpp)
set(morvante_adcserve_sources adcserve/connections.cpp adcserve/log.cpp adcserve/server.cpp adcserve/instrument.cpp adcserve/commands.cpp adcserve/scpi.cpp
    adcserve/acquisition.cpp adcserve/converter.cpp adcserve/metrics.cpp adcserve/addresses.cpp adcserve/http.cpp
    adcserve/http_request.cpp)
# The panel (its live readings and its routes): in adcserve, not in the fuzz
# build's SCPI runner, which has no page files.
set(morvante_panel_sources adcserve/feed.cpp adcserve/panel.cpp adcserve/panel_routes.cpp)
set(morvante_adcserve_posix_sources adcserve/sockets_posix.cpp)
set(morvante_adcserve_win32_sources adcserve/sockets_win32.cpp)
# adcserve's recordings: adcread's own runs in the server's process, so they
# link adcread's library too (which the fuzz build of the SCPI side does not).
set(morvante_adcserve_recording_sources adcserve/recordings.cpp adcserve/listing.cpp)
set(morvante_adcserve_recording_posix_sources adcserve/folder_posix.cpp)
set(morvante_adcserve_recording_win32_sources adcserve/folder_win32.cpp)
