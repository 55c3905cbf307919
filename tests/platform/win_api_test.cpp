// Win32 error paths where a misread or overwritten last error would report
// the wrong fault.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <system_error>
#include <utility>

#include "platform/win_api.h"

TEST(win_api_test, AThrownErrorCarriesTheFailingCallsOwnCode) {
  ASSERT_EQ(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0xFFFFFFF8), nullptr);  // no such process
  const DWORD open_error = ::GetLastError();
  try {
    winapi::open_process(PROCESS_QUERY_LIMITED_INFORMATION, 0xFFFFFFF8);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), winapi::make_win_error(open_error));
    EXPECT_EQ(std::string(e.what()), "OpenProcess failed: " + e.code().message());
  }
  // Codes without a system text are printed unsigned.
  EXPECT_EQ(std::error_code(-2, winapi::win_error_category()).message(), "unknown error 4294967294");
}

TEST(win_api_test, AHolderResetKeepsTheLastError) {
  winapi::unique_handle first(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const HANDLE replaced = first.get();
  first = winapi::unique_handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_EQ(WAIT_FAILED, ::WaitForSingleObject(replaced, 0)) << "the replaced handle is still open";
  winapi::unique_handle bogus(reinterpret_cast<HANDLE>(0x7FF0));  // its close fails
  for (auto* holder : {&first, &bogus}) {
    ::SetLastError(1234);
    holder->reset();
    EXPECT_EQ(::GetLastError(), 1234u);
  }
}

// The typed lookup calls through the export it found, and answers null with
// the system's code for one the module lacks; LocalAlloc'd memory in the
// catalogue's holder moves whole and keeps the last error when freed.
TEST(win_api_test, TypedLookupAndLocalHolderBehaveLikeTheCallsTheyWrap) {
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  using pid_fn = DWORD(WINAPI*)();
  const auto pid = winapi::find_export_as<pid_fn>(kernel, "GetCurrentProcessId");
  ASSERT_NE(pid, nullptr);
  EXPECT_EQ(pid(), ::GetCurrentProcessId());
  ::SetLastError(0);
  EXPECT_EQ(winapi::find_export_as<pid_fn>(kernel, "vorbel_no_such_export"), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  winapi::unique_local first(::LocalAlloc(LPTR, 64));
  ASSERT_TRUE(first);
  void* const block = first.get();
  winapi::unique_local second(std::move(first));
  EXPECT_FALSE(first) << "a moved-from holder would free the block a second time";
  EXPECT_EQ(second.get(), block);
  winapi::unique_local_ptr<PACL> typed(static_cast<PACL>(::LocalAlloc(LPTR, sizeof(ACL))));
  ASSERT_TRUE(typed);
  typed = winapi::unique_local_ptr<PACL>();
  EXPECT_FALSE(typed);
  ::SetLastError(1234);
  second.reset();
  EXPECT_EQ(::GetLastError(), 1234u);
}
