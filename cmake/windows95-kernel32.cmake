# KERNEL32 functions that Windows 95's KERNEL32.DLL exports, among those our
# 32-bit files import: each file of the release may import these and no
# other. (The W forms are there on 95 as stubs that fail with
# ERROR_CALL_NOT_IMPLEMENTED; the runtime falls back, but the import must
# resolve for the program to start at all.) Functions that came later, and
# must never be imported: GetFileSizeEx, CreateHardLinkW, FindFirstVolumeW and
# the volume functions (2000); IsDebuggerPresent (98); TryEnterCriticalSection,
# SwitchToThread, IsProcessorFeaturePresent, InitializeCriticalSectionAndSpinCount
# (NT 4 only); AddVectoredExceptionHandler (XP); GetTickCount64 (Vista).
set(windows95_kernel32
    CloseHandle CreateDirectoryA CreateEventA CreateFileA CreateFileMappingA CreateMutexA CreateSemaphoreW
    CreateThread DeleteCriticalSection DeleteFileA DisableThreadLibraryCalls EnterCriticalSection ExitProcess
    FindClose FindFirstFileA FindNextFileA FlushFileBuffers FormatMessageA FreeLibrary GetCurrentProcessId
    GetCurrentThreadId GetFileAttributesA GetFileSize GetFileTime GetFileType GetLastError GetLocaleInfoA GetModuleFileNameA GetModuleHandleA
    GetModuleHandleW GetProcAddress GetStartupInfoA GetStdHandle GetSystemDirectoryA GetSystemTimeAsFileTime
    GetTickCount GetTimeZoneInformation GetVersion InitializeCriticalSection IsDBCSLeadByteEx LeaveCriticalSection
    LoadLibraryA LoadLibraryExA LoadLibraryW LocalFree lstrcmpiA MapViewOfFile MultiByteToWideChar OpenFileMappingA
    OpenMutexA QueryPerformanceCounter QueryPerformanceFrequency ReleaseSemaphore SetConsoleCtrlHandler SetEndOfFile
    SetEvent SetFilePointer SetLastError SetUnhandledExceptionFilter Sleep TlsAlloc TlsFree TlsGetValue TlsSetValue
    UnmapViewOfFile VirtualProtect VirtualQuery WaitForSingleObject WideCharToMultiByte WriteFile)
