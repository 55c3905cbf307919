/*
 * Binds the gateway to the parlo.dll already loaded in this process: a counted module reference is
 * taken and parlo_tap, parlo_untap and parlo_inject are looked up. bind returns 0, or a Win32 code
 * when the module is absent or any export is missing.
 */
#include "parlo_api.h"

#include "logging/logger.h"
#include "platform/win_api.h"

namespace parlo::ipc::impl {
std::uint32_t parlo_api::bind() {
  HMODULE found = nullptr;
  // Flags 0: a counted reference, released with the gateway.
  if (!::GetModuleHandleExW(0, L"parlo.dll", &found) || found == nullptr) {
    const DWORD err = ::GetLastError();
    logging::logger_stream(logging::level_error, L"parlo_ipc::parlo_api::bind")
        << L"parlo.dll is not loaded err=" << err;
    return err != 0 ? err : ERROR_MOD_NOT_FOUND;
  }
  module.reset(found);
  tap = winapi::find_export_as<ext::tap_fn>(found, "parlo_tap");
  untap = winapi::find_export_as<ext::untap_fn>(found, "parlo_untap");
  inject = winapi::find_export_as<ext::inject_fn>(found, "parlo_inject");
  // The module reference is kept even when an export is missing.
  if (tap == nullptr || untap == nullptr || inject == nullptr) {
    logging::logger_stream(logging::level_error, L"parlo_ipc::parlo_api::bind")
        << L"parlo.dll lacks parlo_tap, parlo_untap or parlo_inject";
    return ERROR_PROC_NOT_FOUND;
  }
  return 0;
}

}  // namespace parlo::ipc::impl
