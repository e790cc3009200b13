// Starts zconv as Explorer does, for the installer's tests under wine (whose HKCR does not hold
// HKCU\Software\Classes, so ShellExecuteEx cannot find a user's verb):
//   shell_start.exe verb KEY FILE        reads KEY's command (under HKCU, the default value of
//                                        KEY\command), puts FILE's full name in for %1 and runs it
//   shell_start.exe sendto LINK FILE...  resolves the shortcut LINK and runs its program with the
//                                        files' full names, each quoted, as a drop on it does
//   shell_start.exe line LINE            runs the command line LINE exactly as it is written (as
//                                        Settings runs an uninstall string; wine would quote it anew)
// It prints the command line it runs, then waits for the program and exits with its status.
// Standard handles are inherited, so zconv sees no console and waits for no key.
#include <cstdio>
#include <string>

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

namespace {

std::wstring full_name(const wchar_t* name)
{
    wchar_t full[4096];
    DWORD length = ::GetFullPathNameW(name, 4096, full, nullptr);
    return length > 0 && length < 4096 ? std::wstring(full, length) : std::wstring();
}

std::wstring folder_of(const std::wstring& path)
{
    return path.substr(0, path.find_last_of(L'\\'));
}

// In UTF-8, whatever the code page.
void print(const std::wstring& line)
{
    std::string bytes(4 * line.size() + 1, '\0');
    int length = ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), bytes.data(),
                                       static_cast<int>(bytes.size()), nullptr, nullptr);
    std::fwrite(bytes.data(), 1, static_cast<std::size_t>(length), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int run(std::wstring line, const std::wstring& folder)
{
    print(line);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &startup, &process))
        return 102;
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 103;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

int verb(const wchar_t* key, const wchar_t* file)
{
    std::wstring command_key = std::wstring(key) + L"\\command";
    wchar_t command[4096];
    DWORD size = sizeof command;
    if (::RegGetValueW(HKEY_CURRENT_USER, command_key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, command, &size) !=
        ERROR_SUCCESS)
        return 104;
    std::wstring line = command;
    std::wstring name = full_name(file);
    for (std::size_t at; (at = line.find(L"%1")) != std::wstring::npos;)
        line.replace(at, 2, name);
    return run(line, folder_of(name));
}

int send_to(const wchar_t* link, int count, wchar_t** files)
{
    if (FAILED(::CoInitialize(nullptr)))
        return 105;
    IShellLinkW* shortcut = nullptr;
    IPersistFile* persist = nullptr;
    wchar_t target[MAX_PATH];
    bool resolved = SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                                 reinterpret_cast<void**>(&shortcut))) &&
                    SUCCEEDED(shortcut->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))) &&
                    SUCCEEDED(persist->Load(link, STGM_READ)) &&
                    shortcut->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH) == S_OK;
    if (persist)
        persist->Release();
    if (shortcut)
        shortcut->Release();
    ::CoUninitialize();
    if (!resolved)
        return 106;
    std::wstring line = L"\"" + std::wstring(target) + L"\"";
    std::wstring first;
    for (int i = 0; i < count; ++i) {
        std::wstring name = full_name(files[i]);
        line += L" \"" + name + L"\"";
        if (first.empty())
            first = name;
    }
    return run(line, folder_of(first));
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"verb" && argc == 4)
        return verb(argv[2], argv[3]);
    if (mode == L"sendto" && argc >= 4)
        return send_to(argv[2], argc - 3, argv + 3);
    if (mode == L"line" && argc == 3)
        return run(argv[2], L"");
    std::fputs("usage: shell_start.exe verb KEY FILE | sendto LINK FILE... | line LINE\n", stderr);
    return 100;
}
