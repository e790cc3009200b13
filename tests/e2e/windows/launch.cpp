// Starts a program with an exact raw command line, which no shell or wine would pass unchanged:
//   launch.exe PROGRAM FILE   runs PROGRAM with the bytes of FILE as its command line.
// Standard handles are inherited; the exit status is the program's.
#include <cstdio>
#include <string>

#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 100;
    std::FILE* f = std::fopen(argv[2], "rb");
    if (!f)
        return 101;
    std::string line;
    for (int c; (c = std::fgetc(f)) != EOF;)
        line += static_cast<char>(c);
    std::fclose(f);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(argv[1], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &process))
        return 102;
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 103;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
