// The Windows side of interruption.h: the console's control events.

#include "platform/windows_api.h"
// After windows.h:
#include <atomic>

#include "platform/interruption.h"

namespace converter::platform {

namespace {

constexpr UINT k_status_control_c_exit = 0xC000013A;
// Less than the five seconds the system gives a handler of a close before it ends the process.
constexpr DWORD k_clean_up_wait_ms = 4500;

std::atomic<bool> g_requested{false};
HANDLE g_cleaned_up = nullptr;  // set once the run has undone what it must

ControlEvent event_of(DWORD type) noexcept {
  switch (type) {
    case CTRL_C_EVENT: return ControlEvent::interrupt;
    case CTRL_BREAK_EVENT: return ControlEvent::brk;
    case CTRL_CLOSE_EVENT: return ControlEvent::close;
    case CTRL_LOGOFF_EVENT: return ControlEvent::logoff;
    default: return ControlEvent::shutdown;
  }
}

BOOL WINAPI on_control(DWORD type) {
  const ControlAnswer answer = answer_to(event_of(type));
  if (!answer.stop) return FALSE;
  g_requested.store(true);
  if (answer.wait_for_clean_up && g_cleaned_up != nullptr) {
    ::WaitForSingleObject(g_cleaned_up, k_clean_up_wait_ms);
  }
  return TRUE;
}

}  // namespace

void catch_interruptions() noexcept {
  g_cleaned_up = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(on_control, TRUE);
}

bool interruption_requested() noexcept {
  return g_requested.load();
}

void end_interrupted() noexcept {
  if (g_cleaned_up != nullptr) ::SetEvent(g_cleaned_up);
  ::ExitProcess(k_status_control_c_exit);
}

}  // namespace converter::platform
