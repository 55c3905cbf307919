// parlo_ipc.dll's gateway: joins channels of a parlo bus with the buses of
// other processes over named pipes.
//
// What the slots answer and the order of the events are the library's
// contract, in src/gateway/parlo_ipc/parlo_ipc.h; here is how it is kept.
//
// Threads: one listener per served pipe, one per client connection (at most
// 64 per pipe), one per opened pipe; all end in stop. The tap callback only
// queues frames; connection threads only queue into the bus (parlo_inject).
#include "gateway_impl.h"

#include <new>
#include <system_error>

#include "frame_codec.h"
#include "logging/logger.h"
#include "pipe_client.h"
#include "pipe_server.h"

namespace parlo::ipc::impl {
namespace {

// The gateway whose thread this is, if any.
thread_local const void* t_owner = nullptr;

// Accepts only link types in the closed range link_send through link_both; zero and anything above
// link_both are refused.
bool valid_link(std::uint32_t link_type) { return link_type >= link_send && link_type <= link_both; }

}  // namespace

// Marks the current thread as belonging to this gateway for the scope's lifetime; the previous
// owner is saved and restored, so nested scopes, or scopes of two gateways on one thread, unwind
// correctly.
gateway_impl::thread_scope::thread_scope(const gateway_impl& gateway) : previous_(t_owner) {
  t_owner = &gateway;
}

gateway_impl::thread_scope::~thread_scope() { t_owner = previous_; }

// True only inside a thread_scope of this gateway. The control calls use it to refuse being called
// from an event, because stop holds control_mutex_ while it joins those very threads.
bool gateway_impl::on_own_thread() const { return t_owner == this; }

gateway_impl::gateway_impl(parlo::bus* bus, gateway::events* sink) : bus_(bus), sink_(sink) {}

// A gateway destroyed while running is stopped first, so taps are removed and threads joined
// before any member goes away.
gateway_impl::~gateway_impl() {
  std::lock_guard<srw_mutex> lock(control_mutex_);
  if (running_) {
    stop_locked();
    running_ = false;
  }
}

// Binds the parlo exports, creates the manual-reset stop event and builds the initial pipe
// security; start uses the event, so this must succeed first. Returns 0 or the Win32 code of the
// first failure.
std::uint32_t gateway_impl::init() {
  if (const std::uint32_t err = api_.bind(); err != 0) return err;
  stop_event_ = make_event(/* manual_reset */ true);
  // Read at once, before the logger can overwrite the thread's last error.
  const DWORD event_err = ::GetLastError();
  if (!stop_event_) {
    logging::logger_stream(logging::level_error, L"parlo_ipc::gateway::init")
        << L"CreateEvent err=" << event_err;
    // A failure with no recorded code still returns nonzero.
    return event_err != 0 ? event_err : ERROR_GEN_FAILURE;
  }
  if (const DWORD err = make_initial_pipe_security(security_descriptor_); err != 0) {
    logging::logger_stream(logging::level_error, L"parlo_ipc::gateway::init")
        << L"initial pipe security err=" << err;
    return err;
  }
  // The attributes point into security_descriptor_, which must outlive every use of them; pipe
  // handles are not inherited by child processes.
  security_attributes_.nLength = sizeof(security_attributes_);
  security_attributes_.lpSecurityDescriptor = security_descriptor_.get();
  security_attributes_.bInheritHandle = FALSE;
  return 0;
}

// Both checks see the event until start_locked resets it; manual reset lets every waiting thread
// see one SetEvent.
bool gateway_impl::stopping() const {
  return ::WaitForSingleObject(stop_event_.get(), 0) == WAIT_OBJECT_0;
}

bool gateway_impl::wait_stop(DWORD ms) const {
  return ::WaitForSingleObject(stop_event_.get(), ms) == WAIT_OBJECT_0;
}

// Records that a local channel is served on a pipe. Arguments are validated before the lock, and
// the configuration only changes while stopped.
std::uint32_t gateway_impl::export_channel(const char* channel, const char* pipe,
                                           std::uint32_t link_type) {
  const wchar_t* const function = L"parlo_ipc::gateway::export_channel";
  logging::trace_scope trace(function);
  if (channel == nullptr || pipe == nullptr) {
    logging::logger_stream(logging::level_error, function) << L"channel or pipe is nullptr";
    return ERROR_INVALID_PARAMETER;
  }
  std::wstring path;
  if (!frame::valid_name(channel) || !to_pipe_path(pipe, path) || !valid_link(link_type)) {
    logging::logger_stream(logging::level_error, function)
        << L"refused: channel=" << channel << L" pipe=" << pipe << L" link_type=" << link_type;
    return ERROR_INVALID_PARAMETER;
  }
  if (on_own_thread()) {
    logging::logger_stream(logging::level_error, function) << L"called from one of its events";
    return ERROR_POSSIBLE_DEADLOCK;
  }
  std::lock_guard<srw_mutex> lock(control_mutex_);
  // The running threads read the configuration, so it is frozen while the gateway runs.
  if (running_) {
    logging::logger_stream(logging::level_error, function)
        << L"channel=" << channel << L" pipe=" << pipe << L": the gateway runs; stop it first";
    return ERROR_INVALID_STATE;
  }
  try {
    // Pipes are keyed case-insensitively; operator[] creates a fresh entry, whose empty path marks
    // it new, and a later spelling of the same pipe keeps the first name.
    exported_pipe& entry = exports_[pipe_key(path)];
    if (entry.path.empty()) {
      entry.name = pipe;
      entry.path = path;
    }
    // The count test lets an already exported channel change its link type even when the pipe is
    // full: with max_hello_channels channels present, re-exporting one of them succeeds and a new
    // one is refused.
    if (entry.channels.count(channel) == 0 && entry.channels.size() >= frame::max_hello_channels) {
      logging::logger_stream(logging::level_error, function)
          << L"pipe=" << pipe << L" already carries " << frame::max_hello_channels << L" channels";
      return ERROR_NOT_ENOUGH_QUOTA;
    }
    entry.channels[channel] = link_type;
  } catch (const std::bad_alloc&) {
    logging::logger_stream(logging::level_error, function) << L"out of memory";
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  logging::logger_stream(logging::level_info, function)
      << L"channel=" << channel << L" pipe=" << pipe << L" link_type=" << link_type;
  return 0;
}

// Records a join of a local channel with a remote channel over a pipe. One pipe carries one bus
// name; a different bus_name for a known pipe is only warned about and the first is kept.
std::uint32_t gateway_impl::import_channel(const char* channel, const char* pipe,
                                           const char* bus_name, const char* remote_channel,
                                           std::uint32_t link_type) {
  const wchar_t* const function = L"parlo_ipc::gateway::import_channel";
  logging::trace_scope trace(function);
  if (channel == nullptr || pipe == nullptr || bus_name == nullptr || remote_channel == nullptr) {
    logging::logger_stream(logging::level_error, function)
        << L"channel, pipe, bus_name or remote_channel is nullptr";
    return ERROR_INVALID_PARAMETER;
  }
  std::wstring path;
  if (!frame::valid_name(channel) || !frame::valid_name(remote_channel) ||
      !frame::valid_name(bus_name) || !to_pipe_path(pipe, path) || !valid_link(link_type)) {
    logging::logger_stream(logging::level_error, function)
        << L"refused: channel=" << channel << L" pipe=" << pipe << L" bus_name=" << bus_name
        << L" remote_channel=" << remote_channel << L" link_type=" << link_type;
    return ERROR_INVALID_PARAMETER;
  }
  if (on_own_thread()) {
    logging::logger_stream(logging::level_error, function) << L"called from one of its events";
    return ERROR_POSSIBLE_DEADLOCK;
  }
  std::lock_guard<srw_mutex> lock(control_mutex_);
  if (running_) {
    logging::logger_stream(logging::level_error, function)
        << L"channel=" << channel << L" pipe=" << pipe << L": the gateway runs; stop it first";
    return ERROR_INVALID_STATE;
  }
  try {
    imported_pipe& entry = imports_[pipe_key(path)];
    if (entry.path.empty()) {
      entry.name = pipe;
      entry.path = path;
      entry.bus_name = bus_name;
    } else if (entry.bus_name != bus_name) {
      // One connection per pipe reaches one server, hence one bus.
      logging::logger_stream(logging::level_warning, function)
          << L"pipe=" << pipe << L" leads to bus " << entry.bus_name << L", not " << bus_name;
    }
    // A join is identified by its (local, remote) pair: the same pair only gets its link type
    // replaced, so one local channel may join several remote ones and the reverse.
    channel_join* found = nullptr;
    for (channel_join& join : entry.joins) {
      if (join.local == channel && join.remote == remote_channel) found = &join;
    }
    if (found != nullptr) {
      found->link = link_type;
    } else {
      // The limit counts joins and is checked only when a new pair would be added.
      if (entry.joins.size() >= frame::max_hello_channels) {
        logging::logger_stream(logging::level_error, function)
            << L"pipe=" << pipe << L" already carries " << frame::max_hello_channels
            << L" channels";
        return ERROR_NOT_ENOUGH_QUOTA;
      }
      entry.joins.push_back(channel_join{channel, remote_channel, link_type});
    }
  } catch (const std::bad_alloc&) {
    logging::logger_stream(logging::level_error, function) << L"out of memory";
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  logging::logger_stream(logging::level_info, function)
      << L"channel=" << channel << L" pipe=" << pipe << L" bus_name=" << bus_name
      << L" remote_channel=" << remote_channel << L" link_type=" << link_type;
  return 0;
}

// After a failed start_locked, stop_locked undoes whatever was built (taps, started threads,
// lists), so the next start begins empty; running_ becomes true only on success.
std::uint32_t gateway_impl::start() {
  const wchar_t* const function = L"parlo_ipc::gateway::start";
  logging::trace_scope trace(function);
  if (on_own_thread()) {
    logging::logger_stream(logging::level_error, function) << L"called from one of its events";
    return ERROR_POSSIBLE_DEADLOCK;
  }
  std::lock_guard<srw_mutex> lock(control_mutex_);
  if (running_) {
    logging::logger_stream(logging::level_error, function) << L"already started";
    return ERROR_ALREADY_INITIALIZED;
  }
  const std::uint32_t err = start_locked();
  if (err != 0) {
    stop_locked();
    logging::logger_stream(logging::level_error, function) << L"start failed err=" << err;
    return err;
  }
  running_ = true;
  return 0;
}

// Order: reset the stop event, build servers and clients with their routes, create the receiving
// local channels, tap the routed channels, then start the threads.
std::uint32_t gateway_impl::start_locked() {
  const wchar_t* const function = L"parlo_ipc::gateway::start";
  ::ResetEvent(stop_event_.get());
  try {
    for (const auto& [key, config] : exports_) {
      // A pipe with no channels gets no server, and an import with no joins gets no client.
      if (config.channels.empty()) continue;
      servers_.push_back(std::make_unique<pipe_server>(*this, config));
      // The server is already in servers_, so on a failed open stop_locked still cleans it up.
      if (const DWORD err = servers_.back()->open(); err != 0) return err;
      for (const auto& [channel, link] : config.channels) {
        // Only send links get routes, so local posts leave only on those. Server routes need just
        // the local name; client routes carry the remote name, since the frame names the peer's
        // channel.
        if ((link & link_send) != 0) routes_[channel].servers.push_back(servers_.back().get());
      }
    }
    for (const auto& [key, config] : imports_) {
      if (config.joins.empty()) continue;
      clients_.push_back(std::make_unique<pipe_client>(*this, config));
      for (const channel_join& join : config.joins) {
        if ((join.link & link_send) != 0) {
          routes_[join.local].clients.emplace_back(clients_.back().get(), join.remote);
        }
      }
    }
    // Messages from the pipes need their local channel; bytes from a peer
    // never create one.
    auto ensure_channel = [&](const std::string& channel) {
      // A failed create_channel is only warned about; start goes on.
      if (const std::uint32_t err = bus_->create_channel(channel.c_str()); err != 0) {
        logging::logger_stream(logging::level_warning, function)
            << L"create_channel " << channel << L" err=" << err;
      }
    };
    for (const auto& server : servers_) {
      for (const auto& [channel, link] : server->config().channels) {
        if ((link & link_receive) != 0) ensure_channel(channel);
      }
    }
    for (const auto& client : clients_) {
      for (const channel_join& join : client->config().joins) {
        if ((join.link & link_receive) != 0) ensure_channel(join.local);
      }
    }
    // Taps before threads: from the first connection on, every local post
    // is seen.
    for (const auto& [channel, where] : routes_) {
      std::uint64_t id = 0;
      const std::uint32_t err = api_.tap(bus_, channel.c_str(), &gateway_impl::tap_callback, this, &id);
      if (err != 0) {
        logging::logger_stream(logging::level_error, function)
            << L"parlo_tap " << channel << L" err=" << err;
        return err;
      }
      taps_.push_back(id);
    }
    // Threads come last, once routes and taps are complete.
    for (const auto& server : servers_) server->start();
    for (const auto& client : clients_) client->start();
  } catch (const std::system_error& e) {
    logging::logger_stream(logging::level_error, function) << L"cannot start: " << e.what();
    const int code = e.code().value();
    // A zero error code is reported as ERROR_GEN_FAILURE so start never returns 0 on failure.
    return code != 0 ? static_cast<std::uint32_t>(code) : ERROR_GEN_FAILURE;
  } catch (const std::bad_alloc&) {
    logging::logger_stream(logging::level_error, function) << L"out of memory";
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  logging::logger_stream(logging::level_info, function)
      << L"serving " << servers_.size() << L" pipes, opening " << clients_.size() << L" pipes";
  return 0;
}

// Stopping a gateway that is not running succeeds with 0.
std::uint32_t gateway_impl::stop() {
  const wchar_t* const function = L"parlo_ipc::gateway::stop";
  logging::trace_scope trace(function);
  if (on_own_thread()) {
    logging::logger_stream(logging::level_error, function) << L"called from one of its events";
    return ERROR_POSSIBLE_DEADLOCK;
  }
  std::lock_guard<srw_mutex> lock(control_mutex_);
  if (!running_) {
    logging::logger_stream(logging::level_info, function) << L"not running";
    return 0;
  }
  stop_locked();
  running_ = false;
  return 0;
}

// The order matters: untap first so no callback reads the routes; signal the stop event; join
// every thread; only then drop the routes, which hold raw pointers into servers_ and clients_,
// before the objects themselves.
void gateway_impl::stop_locked() {
  // No tap runs once parlo_untap has returned, so the routes may go.
  for (const std::uint64_t id : taps_) {
    if (const std::uint32_t err = api_.untap(bus_, id); err != 0) {
      logging::logger_stream(logging::level_error, L"parlo_ipc::gateway::stop")
          << L"parlo_untap err=" << err;
    }
  }
  taps_.clear();
  ::SetEvent(stop_event_.get());
  for (const auto& server : servers_) server->join();
  for (const auto& client : clients_) client->join();
  routes_.clear();
  servers_.clear();
  clients_.clear();
}

// Static trampoline passed to parlo_tap with this gateway as context; calls with a null argument
// are dropped.
void gateway_impl::tap_callback(const char* channel, const void* bytes, std::uint64_t size,
                                void* context) {
  if (channel == nullptr || bytes == nullptr || context == nullptr) return;
  static_cast<gateway_impl*>(context)->on_local_post(channel, bytes, size);
}

void gateway_impl::on_local_post(const char* channel, const void* bytes, std::uint64_t size) {
  // routes_ is read without a lock: it changes only while no tap exists, before the taps are set
  // and after they are removed.
  const auto found = routes_.find(std::string_view(channel));
  if (found == routes_.end()) return;
  const route& where = found->second;
  try {
    auto encode = [&](const std::string& name) -> frame_ptr {
      auto frame = std::make_shared<std::vector<unsigned char>>();
      const frame::status status = frame::encode_message(name, bytes, size, *frame);
      if (status != frame::status::ok) {
        logging::logger_stream(logging::level_error, L"parlo_ipc::gateway::on_local_post")
            << L"channel=" << name << L" message of " << size
            << L" bytes not sent: " << frame::status_text(status);
        return nullptr;
      }
      return frame;
    };
    // All servers share one frame, since each carries the local name; each client gets its own
    // frame under its remote name. A route with 2 servers and 3 clients encodes 4 frames; a failed
    // encoding drops the message only for that target.
    if (!where.servers.empty()) {
      if (frame_ptr frame = encode(found->first)) {
        for (pipe_server* server : where.servers) server->forward(found->first, frame);
      }
    }
    for (const auto& [client, remote] : where.clients) {
      if (frame_ptr frame = encode(remote)) client->forward(frame);
    }
  } catch (const std::bad_alloc&) {
    logging::logger_stream(logging::level_error, L"parlo_ipc::gateway::on_local_post")
        << L"channel=" << channel << L" out of memory: message not sent";
  }
}

// --- events ------------------------------------------------------------------

namespace {

// Any exception from the sink is caught and logged, so it never unwinds into a pipe thread.
template <typename Call>
void guarded(const wchar_t* event, HANDLE pipe, Call&& call) {
  try {
    call();
  } catch (...) {
    logging::logger_stream(logging::level_error, L"parlo_ipc::gateway::raise")
        << event << L" handle=" << pipe << L": the sink threw";
  }
}

}  // namespace

void gateway_impl::raise_listen(HANDLE pipe, const char* name) {
  guarded(L"on_listen", pipe, [&] { sink_->on_listen(pipe, name); });
}

// If the sink throws, admitted stays false and the connection is refused.
bool gateway_impl::raise_local_connect(HANDLE pipe, std::uint32_t pid) {
  bool admitted = false;
  guarded(L"on_local_connect", pipe, [&] { admitted = sink_->on_local_connect(pipe, pid); });
  return admitted;
}

void gateway_impl::raise_local_disconnect(HANDLE pipe) {
  guarded(L"on_local_disconnect", pipe, [&] { sink_->on_local_disconnect(pipe); });
}

void gateway_impl::raise_local_start_communication(HANDLE pipe) {
  guarded(L"on_local_start_communication", pipe,
          [&] { sink_->on_local_start_communication(pipe); });
}

void gateway_impl::raise_local_error(HANDLE pipe, std::uint32_t err) {
  guarded(L"on_local_error", pipe, [&] { sink_->on_local_error(pipe, err); });
}

// Likewise a throwing sink leaves accepted false.
bool gateway_impl::raise_remote_connect(HANDLE pipe, std::uint32_t pid) {
  bool accepted = false;
  guarded(L"on_remote_connect", pipe, [&] { accepted = sink_->on_remote_connect(pipe, pid); });
  return accepted;
}

void gateway_impl::raise_remote_disconnect(HANDLE pipe) {
  guarded(L"on_remote_disconnect", pipe, [&] { sink_->on_remote_disconnect(pipe); });
}

void gateway_impl::raise_remote_start_communication(HANDLE pipe) {
  guarded(L"on_remote_start_communication", pipe,
          [&] { sink_->on_remote_start_communication(pipe); });
}

void gateway_impl::raise_remote_error(HANDLE pipe, std::uint32_t err) {
  guarded(L"on_remote_error", pipe, [&] { sink_->on_remote_error(pipe, err); });
}

}  // namespace parlo::ipc::impl
