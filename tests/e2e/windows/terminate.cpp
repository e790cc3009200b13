// Ends a program with TerminateProcess while it writes an output, as closing its console window,
// logging off or a task manager would, for the end-to-end tests under wine:
//   terminate.exe FOLDER DELAY_MS PROGRAM [ARGS...]
//   terminate.exe FOLDER @EVENT PROGRAM [ARGS...]
// starts PROGRAM with ARGS, waits until a temporary (.NAME.zconv-*) appears in FOLDER and DELAY_MS more,
// or until the test build's trace (the file ZCONV_TEST_TRACE names) notes EVENT, terminates the
// program and waits for it to go. Exit status 0 once that is done; 2 when nothing was seen within
// a minute, 3 when the program ended on its own first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

namespace {

bool temporary_in(const std::string& folder)
{
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA((folder + "\\.*.zconv-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    ::FindClose(search);
    return true;
}

// Whether the trace holds the line `event`.
bool traced(const char* event)
{
    const char* trace = std::getenv("ZCONV_TEST_TRACE");
    std::FILE* f = trace ? std::fopen(trace, "rb") : nullptr;
    if (!f)
        return false;
    char line[256];
    bool seen = false;
    while (!seen && std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        seen = std::strcmp(line, event) == 0;
    }
    std::fclose(f);
    return seen;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 100;
    const char* event = argv[2][0] == '@' ? argv[2] + 1 : nullptr;
    DWORD delay = event ? 0 : static_cast<DWORD>(std::atoi(argv[2]));
    std::string line;
    for (int i = 3; i < argc; ++i)
        line.append(i > 3 ? " \"" : "\"").append(argv[i]).append("\"");
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(argv[3], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return 101;
    int status = 2;
    for (int waited = 0; waited < 60000; waited += 10) {
        if (::WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) {
            status = 3;
            break;
        }
        if (event ? traced(event) : temporary_in(argv[1])) {
            if (::WaitForSingleObject(process.hProcess, delay) == WAIT_OBJECT_0) {
                status = 3;
                break;
            }
            ::TerminateProcess(process.hProcess, 1);
            ::WaitForSingleObject(process.hProcess, INFINITE);
            status = 0;
            break;
        }
        ::Sleep(10);
    }
    if (status == 2)
        ::TerminateProcess(process.hProcess, 1);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return status;
}
