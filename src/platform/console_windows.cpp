// The Windows side of console.h: the standard streams, the console window, its title and the key
// wait.

#include <atomic>
#include <new>
#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/file_windows.h"
#include "platform/windows_api.h"

namespace converter::platform {

namespace {

bool is_console(HANDLE handle) noexcept {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         ::GetConsoleMode(handle, &mode) != 0;
}

// Whether the standard stream's `handle` is a console, asked once for each handle the stream has:
// the question goes to the console host, which costs more than a short write to a file or pipe.
// Any thread; a race asks twice.
class ConsoleKnown {
 public:
  bool is_console(HANDLE handle) noexcept {
    if (m_handle.load(std::memory_order_acquire) != handle) {
      m_console.store(platform::is_console(handle), std::memory_order_relaxed);
      m_handle.store(handle, std::memory_order_release);
    }
    return m_console.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<HANDLE> m_handle{INVALID_HANDLE_VALUE};
  std::atomic<bool> m_console{false};
};

// A console shows UTF-16; redirected output gets the UTF-8 bytes unchanged.
std::optional<io::Error> write_standard(DWORD which, std::string_view text) {
  static ConsoleKnown known_output;
  static ConsoleKnown known_error;
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return os_error(ERROR_INVALID_HANDLE);
  ConsoleKnown& known = which == STD_OUTPUT_HANDLE ? known_output : known_error;
  if (!known.is_console(handle)) return write_handle_all(handle, text);
  std::wstring wide = to_wide(text);
  return write_pieces(std::wstring_view(wide), 8192,
                      [handle](const wchar_t* p, DWORD n, DWORD* written) {
                        return ::WriteConsoleW(handle, p, n, written, nullptr) != 0;
                      });
}

}  // namespace

void prepare_process() noexcept {
  // No message boxes for drives without media and the like: a failed open is an error value.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // A file of a cloud folder that is only a placeholder is shown as what it is, and one that
  // cannot be fetched (offline) fails to open or read like any other file that cannot be read,
  // instead of the system hiding what it is (Windows 10 1803 and later).
  using SetPlaceholderMode = CHAR(NTAPI*)(CHAR);
  constexpr CHAR k_expose_placeholders = 2;  // PHCM_EXPOSE_PLACEHOLDERS
  if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
    if (auto set_mode = reinterpret_cast<SetPlaceholderMode>(reinterpret_cast<void*>(
            ::GetProcAddress(ntdll, "RtlSetProcessPlaceholderCompatibilityMode")))) {
      set_mode(k_expose_placeholders);
    }
  }
}

std::optional<io::Error> write_stdout(std::string_view text) {
  return write_standard(STD_OUTPUT_HANDLE, text);
}

void write_stderr(std::string_view text) noexcept {
  try {
    (void)write_standard(STD_ERROR_HANDLE, text);
  } catch (...) {
  }
}

std::optional<ConsoleFacts> console_facts() noexcept {
  DWORD processes[4] = {};
  DWORD count = ::GetConsoleProcessList(processes, 4);
  if (count == 0) return std::nullopt;
  ConsoleFacts facts;
  facts.attached_processes = static_cast<unsigned>(count);
  facts.input_is_console = is_console(::GetStdHandle(STD_INPUT_HANDLE));
  facts.error_is_console = is_console(::GetStdHandle(STD_ERROR_HANDLE));
  // Where the station cannot be asked, it is taken as shown, as it is for a person's session.
  if (HWINSTA station = ::GetProcessWindowStation()) {
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
      facts.window_station_visible = (flags.dwFlags & WSF_VISIBLE) != 0;
    }
  }
  return facts;
}

void allow_console_selection(bool allowed) noexcept {
  static DWORD original = 0;  // the mode before the first change; used on the main thread only
  static bool saved = false;
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(input, &mode)) return;
  if (!saved) {
    original = mode;
    saved = true;
  }
  // QuickEdit is only changed together with ENABLE_EXTENDED_FLAGS.
  const DWORD wanted = allowed ? (original | ENABLE_EXTENDED_FLAGS)
                               : ((mode | ENABLE_EXTENDED_FLAGS) & ~DWORD{ENABLE_QUICK_EDIT_MODE});
  ::SetConsoleMode(input, wanted);
}

void discard_console_input() noexcept {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (is_console(input)) ::FlushConsoleInputBuffer(input);
}

bool wait_for_key(std::chrono::milliseconds timeout) noexcept {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!is_console(input)) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::WaitForSingleObject(input, static_cast<DWORD>(left.count())) != WAIT_OBJECT_0) {
      return false;
    }
    INPUT_RECORD record{};
    DWORD read = 0;
    if (!::ReadConsoleInputW(input, &record, 1, &read)) return false;
    if (read == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return true;
  }
}

Language user_language() noexcept {
  return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_GERMAN ? Language::german
                                                                    : Language::english;
}

namespace {

// The title the console window had before the first change; used on the main thread only.
std::optional<std::wstring>& original_title() noexcept {
  static std::optional<std::wstring> title;
  return title;
}

}  // namespace

void set_console_title(std::string_view title) noexcept {
  try {
    if (!original_title()) {
      // A title holds at most 64 KiB; the call gives the characters it copied, 0 for none.
      std::wstring original(std::size_t{1} << 15, L'\0');
      ::SetLastError(ERROR_SUCCESS);
      DWORD length = ::GetConsoleTitleW(original.data(), static_cast<DWORD>(original.size()));
      if (length == 0 && ::GetLastError() != ERROR_SUCCESS) return;  // no console
      original.resize(length);
      original_title() = std::move(original);
    }
    ::SetConsoleTitleW(to_wide(title).c_str());
  } catch (const std::bad_alloc&) {
    // The title is no more than a courtesy.
  }
}

void restore_console_title() noexcept {
  if (original_title()) ::SetConsoleTitleW(original_title()->c_str());
}

}  // namespace converter::platform
