/*
 * Reads the log lines kept by a test double of scribo.dll, finding its functions by export name in
 * the module already loaded in this process. It also offers searches, a clear, a text dump of
 * events and polling waits. Every helper goes through export_of, so when the module or an export
 * is absent, reads give empty results and clear does nothing. log_lines takes a fresh snapshot on
 * each call, and find_lines, has_line, wait_for_line and dump_log all build on it, so each poll
 * re-reads the whole log.
 */
#include "support/log_capture.h"

#include <thread>

#include "platform/win_api.h"

namespace test_support {
namespace {

using count_fn = std::size_t (*)();
using read_fn = bool (*)(std::size_t, std::int16_t*, std::uint32_t*, HMODULE*, const wchar_t**,
                         const wchar_t**);
using clear_fn = void (*)();
using events_fn = std::size_t (*)(wchar_t*, std::size_t);

template <typename Fn>
Fn export_of(const char* name) {
  // GetModuleHandleW only finds a module this process has already loaded; it never loads one.
  HMODULE scribo = ::GetModuleHandleW(L"scribo.dll");
  if (scribo == nullptr) return nullptr;
  return winapi::find_export_as<Fn>(scribo, name);
}

}  // namespace

std::vector<log_line> log_lines() {
  std::vector<log_line> lines;
  auto count = export_of<count_fn>("ScriboDoubleCount");
  auto read = export_of<read_fn>("ScriboDoubleRead");
  if (count == nullptr || read == nullptr) return lines;
  // The count is read once; a false return from read ends the loop early, keeping the lines
  // already read.
  const std::size_t n = count();
  for (std::size_t i = 0; i < n; ++i) {
    log_line line{};
    const wchar_t* function = nullptr;
    const wchar_t* text = nullptr;
    if (!read(i, &line.depth, &line.level, &line.module, &function, &text)) break;
    line.function = function;
    line.text = text;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<log_line> find_lines(const std::wstring& function, const std::wstring& part) {
  std::vector<log_line> found;
  for (auto& line : log_lines()) {
    // An empty function matches every function, and an empty part matches every text, since
    // finding an empty string gives 0.
    if ((function.empty() || line.function == function) &&
        line.text.find(part) != std::wstring::npos) {
      found.push_back(std::move(line));
    }
  }
  return found;
}

bool has_line(const std::wstring& function, const std::wstring& part) {
  return !find_lines(function, part).empty();
}

void clear_log() {
  if (auto clear = export_of<clear_fn>("ScriboDoubleClear")) clear();
}

std::wstring log_events() {
  auto events = export_of<events_fn>("ScriboDoubleEvents");
  if (events == nullptr) return std::wstring();
  // The first call, with no buffer, asks for the length, and the +1 leaves room for a terminator;
  // the second call's result trims the string to what was written.
  std::wstring text(events(nullptr, 0) + 1, L'\0');
  text.resize(events(text.data(), text.size()));
  return text;
}

bool wait_for_line(const std::wstring& function, const std::wstring& part,
                   std::chrono::milliseconds timeout) {
  return wait_until([&] { return has_line(function, part); }, timeout);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // The condition is tested before the deadline, so a zero timeout still checks once, and a
    // condition that turns true at the deadline still wins.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::wstring dump_log() {
  std::wstring out;
  for (const auto& line : log_lines()) {
    out += std::to_wstring(line.level) + L" " + line.function + L": " + line.text + L"\n";
  }
  return out;
}

}  // namespace test_support
