/*
 * Keeps one process-wide, reference-counted binding of the logging library scribo.dll. The first
 * reference, from add_reference or process_attach, creates a CLogDLL and fills its slots from the
 * library's exports. The last release unbinds it: the library's shutdown hooks run, then the
 * library is freed. The instance, the count and the termination flag are changed only under the
 * spin flag. LogWrite always points somewhere, falling back to noop_log_write when the library or
 * its export is missing.
 */
#include "logging/log_dll.h"

#include <memory>
#include <string>
#include <new>
#include <vector>

#include "platform/win_api.h"

namespace logging {
namespace {

// Process-wide state. The spin flag is also DllMain's guard.
volatile long g_spin = 0;
CLogDLL* g_instance = nullptr;
volatile long g_count = 0;
// Set by a detach during process termination: the loader may already have
// detached scribo.dll, so no later line may bind it again.
bool g_process_ending = false;

// Busy-waits with 1 ms sleeps until it swaps the flag from 0 to 1. It is not reentrant: a guarded
// function that calls another guarded function spins forever.
class spin_guard {
 public:
  spin_guard() {
    while (::InterlockedExchange(&g_spin, 1) != 0) ::Sleep(1);
  }
  ~spin_guard() { ::InterlockedExchange(&g_spin, 0); }
  spin_guard(const spin_guard&) = delete;
  spin_guard& operator=(const spin_guard&) = delete;
};

// An address inside this component, to find its own module by.
void anchor() {}

// Any success returns a counted reference, which unbind later frees. It first takes an already
// loaded scribo.dll, otherwise loads the copy beside this module's own file.
HMODULE find_library() {
  HMODULE module = nullptr;
  // Flags 0: a counted reference on a copy the host already loaded.
  if (::GetModuleHandleExW(0, L"scribo.dll", &module) && module != nullptr) return module;

  HMODULE self = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&anchor), &self)) {
    return nullptr;
  }
  constexpr DWORD capacity = 32767;
  std::vector<wchar_t> path(capacity, L'\0');
  const DWORD n = ::GetModuleFileNameW(self, path.data(), capacity);
  if (n == 0) return nullptr;
  std::size_t slash = std::wstring::npos;
  // Keeps the last backslash. For C:\app\x.dll that is index 6, so the path becomes
  // C:\app\scribo.dll.
  for (std::size_t i = 0; i < n && i < capacity; ++i) {
    if (path[i] == L'\\') slash = i;
  }
  if (slash == std::wstring::npos) return nullptr;
  const wchar_t tail[] = L"\\scribo.dll";
  std::size_t i = slash;
  // Overwrites the text from the slash onward, stopping one short of capacity so the terminator
  // written next still fits.
  for (const wchar_t* t = tail; *t != L'\0' && i + 1 < capacity; ++t, ++i) path[i] = *t;
  path[i] = L'\0';
  return ::LoadLibraryW(path.data());
}

// Returns null when allocation fails, and callers store that null as the instance. After a
// terminating detach it binds nothing, so the library is not loaded again.
CLogDLL* make_instance() {
  auto* log = new (std::nothrow) CLogDLL{};
  if (log == nullptr) return nullptr;
  if (g_process_ending) {
    log->LogWrite = &noop_log_write;
  } else {
    bind(*log);
  }
  return log;
}

// With library_gone set, the library is neither called nor freed.
void destroy_instance(CLogDLL* log, bool library_gone) {
  if (log == nullptr) return;
  unbind(*log, library_gone);
  delete log;
}

}  // namespace

std::int32_t noop_log_write(std::int16_t, const std::uint32_t*, HMODULE, const wchar_t*,
                            const wchar_t*, ...) {
  return static_cast<std::int32_t>(0x80004002u);  // E_NOINTERFACE
}

// Resets every slot first. LogInit runs before any other export is looked up. Missing exports stay
// null, except LogWrite.
void bind(CLogDLL& log) {
  log = CLogDLL{};
  log.module = find_library();
  if (log.module == nullptr) {
    log.LogWrite = &noop_log_write;
    return;
  }
  if (auto init = winapi::find_export_as<LogVoid_fn>(log.module, "LogInit")) init();
  log.LogApplySettings = winapi::find_export_as<LogUnused_fn>(log.module, "LogApplySettings");
  log.LogSetSettingsFile = winapi::find_export_as<LogUnused_fn>(log.module, "LogSetSettingsFile");
  log.LogEnable = winapi::find_export_as<LogUnused_fn>(log.module, "LogEnable");
  log.LogSetLevel = winapi::find_export_as<LogUnused_fn>(log.module, "LogSetLevel");
  log.LogSetPath = winapi::find_export_as<LogUnused_fn>(log.module, "LogSetPath");
  log.LogSetType = winapi::find_export_as<LogUnused_fn>(log.module, "LogSetType");
  log.LogSetMode = winapi::find_export_as<LogUnused_fn>(log.module, "LogSetMode");
  log.LogSetMaxSize = winapi::find_export_as<LogUnused_fn>(log.module, "LogSetMaxSize");
  log.LogSetDepth = winapi::find_export_as<LogUnused_fn>(log.module, "LogSetDepth");
  log.LogWrite = winapi::find_export_as<LogWrite_fn>(log.module, "LogWrite");
  log.LogIsEnabled = winapi::find_export_as<LogUnused_fn>(log.module, "LogIsEnabled");
  log.LogMonitorSettings = winapi::find_export_as<LogUnused_fn>(log.module, "LogMonitorSettings");
  log.LogGetLevel = winapi::find_export_as<LogUnused_fn>(log.module, "LogGetLevel");
  log.LogUninitMetrics = winapi::find_export_as<LogVoid_fn>(log.module, "LogUninitMetrics");
  log.LogTrackEvent = winapi::find_export_as<LogUnused_fn>(log.module, "LogTrackEvent");
  log.LogTrackEventData = winapi::find_export_as<LogUnused_fn>(log.module, "LogTrackEventData");
  log.LogRemoveModule = winapi::find_export_as<LogRemoveModule_fn>(log.module, "LogRemoveModule");
  if (log.LogWrite == nullptr) log.LogWrite = &noop_log_write;
}

// Calls into the library while it is still loaded, and frees it only afterwards. The slots are
// cleared even when nothing was freed.
void unbind(CLogDLL& log, bool library_gone) {
  if (log.module != nullptr && !library_gone) {
    if (auto deinit = winapi::find_export_as<LogVoid_fn>(log.module, "LogDeinit")) deinit();
    if (log.LogUninitMetrics != nullptr) log.LogUninitMetrics();
    if (log.LogRemoveModule != nullptr) log.LogRemoveModule("logging::CLogDLL::~CLogDLL");
    ::FreeLibrary(log.module);
  }
  log = CLogDLL{};
}

std::int32_t reference_count() { return g_count; }

CLogDLL* current_instance() {
  spin_guard guard;
  return g_instance;
}

CLogDLL* add_reference() {
  spin_guard guard;
  // Only the first reference creates the instance, and later ones share it. A null from a failed
  // creation stays until the count returns to zero.
  if (g_count == 0) g_instance = make_instance();
  ++g_count;
  return g_instance;
}

void release_reference() {
  spin_guard guard;
  // The test keeps an extra release from taking the count below zero.
  if (g_count >= 1) --g_count;
  if (g_instance != nullptr && g_count == 0) {
    // Unbinding runs under the flag so that a new binding cannot overlap the
    // old one's LogDeinit.
    destroy_instance(g_instance, /* library_gone */ false);
    g_instance = nullptr;
  }
}

void process_attach() {
  spin_guard guard;
  // At count zero, any leftover instance is destroyed before a fresh one is made.
  if (g_count == 0) {
    destroy_instance(g_instance, /* library_gone */ false);
    g_instance = make_instance();
  }
  ++g_count;
}

void process_detach(bool process_terminating) {
  spin_guard guard;
  // The flag is never cleared, so any later instance gets only the no-op writer.
  if (process_terminating) g_process_ending = true;
  if (g_count >= 1) --g_count;
  if (g_instance != nullptr && g_count == 0) {
    destroy_instance(g_instance, /* library_gone */ process_terminating);
    g_instance = nullptr;
  }
}

// Each call adds one global reference and one to count_.
CLogDLL* logger_ref::acquire() {
  log_ = add_reference();
  ::InterlockedIncrement(&count_);
  return log_;
}

// Hands back every reference this holder took. For example, after two acquires count_ is 2, so
// release_reference runs twice.
void logger_ref::release() {
  while (count_ > 0) {
    ::InterlockedDecrement(&count_);
    release_reference();
  }
  log_ = nullptr;
}

}  // namespace logging
