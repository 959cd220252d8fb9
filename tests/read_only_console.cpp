// SPDX-License-Identifier: MIT
// read_only_console COMMAND...: runs COMMAND with its standard output on this
// process's console, opened for reading only. The handle is a console, so
// GetConsoleMode succeeds on it, and every write to it fails: a test fixture
// for a console that refuses output. Exits with COMMAND's status, or with
// 100 and up when it cannot run it.
#include <windows.h>

int main() {
  SECURITY_ATTRIBUTES inherited{};
  inherited.nLength = sizeof inherited;
  inherited.bInheritHandle = TRUE;
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherited, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || GetConsoleMode(console, &mode) == 0) return 100;

  // The command line without this program's own name, quoted or not.
  wchar_t* command = GetCommandLineW();
  for (bool quoted = false; *command != L'\0' && (quoted || *command != L' '); ++command) {
    if (*command == L'"') quoted = !quoted;
  }
  while (*command == L' ') ++command;

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = console;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  if (CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                     &child) == 0) {
    return 101;
  }
  DWORD status = 102;
  WaitForSingleObject(child.hProcess, INFINITE);
  GetExitCodeProcess(child.hProcess, &status);
  return static_cast<int>(status);
}
