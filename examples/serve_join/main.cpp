// Two processes over a named pipe. "serve_join serve" serves the channel
// "alerts" on a pipe, registers the listener "server" and starts
// "serve_join join", which joins that pipe and registers "joiner". Each
// waits until it sees the other's listener; the server then waits for the
// joiner to end and for its listener to go. Exit code 0 only when all of it
// happened. Both processes must be signed by one signer (vorbel_sign).
#include <vorbel/host.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

const char* const pipe_name = "\\\\.\\pipe\\vorbel_serve_join";
const char* const channel = "alerts";

// One line on standard output; returns `code`, to end a step with.
int say(const std::string& line, int code = 0) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return code;
}
std::string str(std::uint32_t number) { return std::to_string(number); }

// One channel: exported on the pipe by the server, imported by the joiner.
class configuration : public ibus_configuration {
 public:
  explicit configuration(bool serve) : serve_(serve) {}
  void* GetInterface(GUID iid) override { return qm::same_iid(iid, IID_IQmBaseInterface) ? this : nullptr; }
  bool is_default_bus() override { return true; }
  bool next_local_channel(std::uint64_t* cursor, const char** name) override { return once(cursor, name); }
  bool next_exported_channel(std::uint64_t* cursor, const char** name, const char** pipe, std::uint32_t* link,
                             std::uint32_t* security) override {
    if (!serve_ || !once(cursor, name)) return false;
    *pipe = pipe_name;
    *link = vorbel::link_both;
    *security = vorbel::security_same_signer;
    return true;
  }
  bool next_imported_channel(std::uint64_t* cursor, const char** name, const char** pipe, std::uint32_t* link,
                             std::uint32_t* security, const char** remote_channel,
                             const char** remote_bus) override {
    if (serve_ || !once(cursor, name)) return false;
    *pipe = pipe_name;
    *link = vorbel::link_both;
    *security = vorbel::security_same_signer;
    *remote_channel = channel;
    *remote_bus = "main";
    return true;
  }

 private:
  static bool once(std::uint64_t* cursor, const char** name) {
    if (*cursor != 0) return false;
    *name = channel;
    *cursor = 1;
    return true;
  }
  const bool serve_;
};

// Connections and refusals, on the gateway's notification thread.
class connections : public vorbel::gateway_observer_adapter {
 public:
  void on_listen(const char* name) override { say(std::string("serving ") + name); }
  void on_local_connect(const char* name, std::uint32_t pid) override { say("joined by pid " + str(pid) + " on " + name); }
  void on_remote_connect(const char* name, std::uint32_t pid) override { say("joined pid " + str(pid) + " on " + name); }
  void on_admission(const gateway_admission* a) override {
    if (!a->allowed) say("refused pid " + str(a->pid) + ": " + a->reason_text);
  }
};

// Every listener another process ever had: a joiner may come and go
// between two looks at the table, on_added hears it all the same.
class listeners : public vorbel::listener_table {
 public:
  // The pid of another process that had listener `id`, or 0; `now`: that
  // has it still.
  std::uint32_t find(const std::string& id, bool now = false) const {
    if (now) {
      for (const auto& [pid, ch, name] : entries()) {
        if (pid != ::GetCurrentProcessId() && name == id) return pid;
      }
      return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [pid, name] : seen_) {
      if (name == id) return pid;
    }
    return 0;
  }
  // Polls for up to a minute: a loaded machine may take seconds.
  template <typename Condition>
  static bool wait(Condition done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  }

 protected:
  void on_added(std::uint32_t pid, const std::string& ch, const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid != ::GetCurrentProcessId() && ch == channel) seen_.emplace_back(pid, id);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, std::string>> seen_;
};

int run(bool serve) {
  vorbel::host_library library;
  if (const std::uint32_t err = library.open(vorbel::program_folder())) return say("cannot load vorbel.dll: " + str(err), 1);
  configuration config(serve);
  connections events;
  listeners table;  // declared before the bus: the observers outlive it
  vorbel::scoped_bus bus(library.registry(), "main", &config);
  if (!bus || bus.gateway() == nullptr) return say("no bus with a gateway (see the log)", 1);
  if (!bus.add_gateway_observer(&events) || bus.watch(table) != 0) return say("cannot observe the bus", 1);
  if (const std::uint32_t err = bus->register_listener(channel, serve ? "server" : "joiner")) {
    return say("register_listener failed: " + str(err), 1);
  }
  const std::string other = serve ? "joiner" : "server";
  const std::string role = serve ? "serve: " : "join: ";
  PROCESS_INFORMATION child{};
  if (serve) {
    std::wstring command = L"\"" + vorbel::program_folder() + L"\\serve_join.exe\" join";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (!::CreateProcessW(/* application */ nullptr, &command[0], nullptr, nullptr, /* inherit_handles */ FALSE,
                          /* flags */ 0, nullptr, nullptr, &startup, &child)) {
      return say("cannot start the joiner: " + str(::GetLastError()), 1);
    }
    ::CloseHandle(child.hThread);
  }
  const bool heard = listeners::wait([&] { return table.find(other) != 0; });
  say(role + (heard ? "heard listener " + other + " of pid " + str(table.find(other)) : "no listener " + other));
  if (!serve) return heard ? 0 : 1;
  DWORD code = 1;
  if (::WaitForSingleObject(child.hProcess, 60000) != WAIT_OBJECT_0 || !::GetExitCodeProcess(child.hProcess, &code)) {
    ::TerminateProcess(child.hProcess, 1);
  }
  ::CloseHandle(child.hProcess);
  say("serve: the joiner ended with " + str(code));
  if (!listeners::wait([&] { return table.find(other, /* now */ true) == 0; })) return say("serve: its listener stays", 1);
  return say("serve: its listener is gone", code == 0 && heard ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  if (role != "serve" && role != "join") return say("usage: serve_join serve|join", 2);
  const int code = run(role == "serve");
  return say(role + (code == 0 ? ": done" : ": failed"), code);
}
