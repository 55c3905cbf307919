// A parlo_ipc.dll that records what the component asks of it and answers
// every call with success.
#include <cstdint>
#include <mutex>
#include <string>

#include "gateway/parlo_ipc/parlo_ipc.h"
#include "platform/srw_sync.h"

namespace {

srw_mutex g_mutex;
std::string g_calls;  // one call per line

void record(const std::string& call) {
  std::lock_guard<srw_mutex> lock(g_mutex);
  g_calls += call + "\n";
}

std::string text(const char* s) { return s != nullptr ? s : "(null)"; }

class recording_gateway final : public parlo::ipc::gateway {
 public:
  std::uint32_t start() override { return record("start"), 0; }
  std::uint32_t stop() override { return record("stop"), 0; }
  std::uint32_t export_channel(const char* channel, const char* pipe, std::uint32_t link) override {
    record("export " + text(channel) + " " + text(pipe) + " " + std::to_string(link));
    return 0;
  }
  std::uint32_t import_channel(const char* channel, const char* pipe, const char* bus_name,
                               const char* remote_channel, std::uint32_t link) override {
    record("import " + text(channel) + " " + text(pipe) + " " + text(bus_name) + " " +
           text(remote_channel) + " " + std::to_string(link));
    return 0;
  }
};

}  // namespace

extern "C" {

parlo::ipc::gateway* create_gateway(parlo::bus* bus, parlo::ipc::gateway::events*) {
  record(std::string("create ") + (bus != nullptr ? "bus" : "null"));
  return new recording_gateway();
}

void destroy_gateway(parlo::ipc::gateway* gateway) {
  record("destroy");
  delete static_cast<recording_gateway*>(gateway);
}

// Calls since the last reset, one per line, copied into `buffer`; returns
// the full length.
std::size_t IpcDoubleCalls(char* buffer, std::size_t capacity) {
  std::lock_guard<srw_mutex> lock(g_mutex);
  if (buffer != nullptr && capacity > 0) {
    const std::size_t n = g_calls.size() < capacity - 1 ? g_calls.size() : capacity - 1;
    g_calls.copy(buffer, n);
    buffer[n] = '\0';
  }
  return g_calls.size();
}

// Forgets the recorded calls.
void IpcDoubleClearCalls() {
  std::lock_guard<srw_mutex> lock(g_mutex);
  g_calls.clear();
}

}  // extern "C"
