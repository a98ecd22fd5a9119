/* A port driver library that is not the stand-in: DlPortIO.dll's two
 * functions over an idle card (status 0, every data byte 0x80), and nothing
 * else, so that adcread.exe takes it for the real card's driver. For the
 * test that a second adcread.exe on the real card is refused. */
#include <windows.h>

__declspec(dllexport) UCHAR __stdcall DlPortReadPortUchar(ULONG port) {
    return port == 0x284 ? 0x00 : 0x80;
}

__declspec(dllexport) void __stdcall DlPortWritePortUchar(ULONG port, UCHAR value) {
    (void)port;
    (void)value;
}
