/*
 * Turns the component's bus and gateway notifications into a host-side record and into paired
 * output: a readable line and an ordered JSON object, both handed to the console's emit. bus_watch
 * and gateway_watch convert the C strings, keep exceptions from escaping, and call observed_state.
 * Under one mutex, observed_state updates its listener and connection tables, emits, and wakes the
 * condition variable. wait_listener runs on the command thread and rechecks the listener table on
 * each wakeup. print_listeners reads a fresh snapshot from the bus rather than the table, and
 * admission decisions are emitted but never stored.
 */
#include "observed.h"

#include "text.h"

#include <cstdio>
#include <cstring>
#include <tuple>

namespace vorbel_host {
namespace {

using nlohmann::ordered_json;

// The component never passes null names, but a null must not take the host
// down if it ever does.
std::string str(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Observers run inside the component's notification tasks, where an escaping
// exception would end the process; a line that cannot be recorded (out of
// memory) is lost instead.
template <typename F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// Builds, for example, "+ pid=12 channel=C id=I", with '+' for an added listener and '-' for a
// removed one. The text passes channel and id through printable, while listener_object keeps the
// raw strings.
std::string listener_text(char sign, std::uint32_t pid, const std::string& channel,
                          const std::string& id) {
  return std::string(1, sign) + " pid=" + std::to_string(pid) + " channel=" + printable(channel) +
         " id=" + printable(id);
}

ordered_json listener_object(const char* event, std::uint32_t pid, const std::string& channel,
                             const std::string& id) {
  return ordered_json{{"event", event}, {"pid", pid}, {"channel", channel}, {"id", id}};
}

// An enum value outside the listed cases yields "" rather than null, so the callers that append
// the result to a std::string stay well defined. The three functions below use the same fallback.
const char* side_word(gateway_admission_side side) {
  switch (side) {
    case gateway_admission_side::local:
      return "local";
    case gateway_admission_side::remote:
      return "remote";
    case gateway_admission_side::explanation:
      return "explain";
  }
  return "";
}

const char* trust_word(gateway_admission_trust trust) {
  switch (trust) {
    case gateway_admission_trust::low_trust:
      return "low_trust";
    case gateway_admission_trust::high_trust:
      return "high_trust";
    case gateway_admission_trust::untrusted:
      return "untrusted";
    case gateway_admission_trust::unknown:
      return "unknown";
  }
  return "";
}

const char* source_word(gateway_admission_source source) {
  switch (source) {
    case gateway_admission_source::none:
      return "none";
    case gateway_admission_source::judged:
      return "judged";
    case gateway_admission_source::cached_process:
      return "cached_process";
    case gateway_admission_source::cached_image:
      return "cached_image";
  }
  return "";
}

// Each reason maps to its own enumerator name, so the text and JSON forms print the same word.
const char* reason_word(gateway_admission_reason reason) {
  switch (reason) {
    case gateway_admission_reason::admitted:
      return "admitted";
    case gateway_admission_reason::no_own_signer:
      return "no_own_signer";
    case gateway_admission_reason::pipe_not_configured:
      return "pipe_not_configured";
    case gateway_admission_reason::process_not_inspected:
      return "process_not_inspected";
    case gateway_admission_reason::image_not_judged:
      return "image_not_judged";
    case gateway_admission_reason::signature_invalid:
      return "signature_invalid";
    case gateway_admission_reason::image_replaced:
      return "image_replaced";
    case gateway_admission_reason::image_path_unprotected:
      return "image_path_unprotected";
    case gateway_admission_reason::other_signer:
      return "other_signer";
  }
  return "";
}

// The buffer holds 11 characters: "0x", eight zero-padded hex digits and the terminator. For
// example, 255 becomes "0x000000ff".
std::string hex8(std::uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

}  // namespace

// Appends the fields in a fixed order, and an explanation leaves out both side and pipe. For
// example, an allowed local decision for pid 40 with no level begins "admission local ALLOW pid=40
// pipe=... level=none trust=...".
std::string admission_text(const char* word, const gateway_admission& a) {
  std::string text = word;
  if (a.side != gateway_admission_side::explanation) text += std::string(" ") + side_word(a.side);
  text += a.allowed ? " ALLOW" : " DENY";
  text += " pid=" + std::to_string(a.pid);
  if (a.side != gateway_admission_side::explanation) text += " pipe=" + printable(str(a.pipe));
  // gateway_admission_no_level is printed as "none", in the same place where admission_object
  // writes a JSON null.
  text += " level=" + (a.level == gateway_admission_no_level ? std::string("none") : std::to_string(a.level));
  text += std::string(" trust=") + trust_word(a.trust);
  // TRUST_E_NOSIGNATURE(0x800b0100); a code without a name is its number.
  const std::string name = str(a.verification_name);
  text += " verification=" + printable(name);
  // The hex code is added only when a verification ran and its name does not already begin with
  // "0x". This way a code that has no name is not shown twice.
  if (a.verification != gateway_admission_not_verified && name.rfind("0x", 0) != 0) {
    text += "(" + hex8(a.verification) + ")";
  }
  text += " signer=" + quoted_word(str(a.signer)) + " own_signer=" + quoted_word(str(a.own_signer));
  text += " image=" + quoted_word(str(a.image));
  text += std::string(" source=") + source_word(a.source);
  text += std::string(" reason=") + reason_word(a.reason) + " " + quoted_word(str(a.reason_text));
  return text;
}

// ordered_json keeps insertion order, so "event" always comes first, followed by "side" and "pipe"
// when present. Unlike the text form, sentinel values become null here and strings are stored
// unescaped.
ordered_json admission_object(const char* event, const gateway_admission& a) {
  ordered_json object{{"event", event}};
  if (a.side != gateway_admission_side::explanation) {
    object["side"] = side_word(a.side);
    object["pipe"] = str(a.pipe);
  }
  object["verdict"] = a.allowed ? "ALLOW" : "DENY";
  object["pid"] = a.pid;
  object["level"] = a.level == gateway_admission_no_level ? ordered_json(nullptr) : ordered_json(a.level);
  object["trust"] = trust_word(a.trust);
  // verification becomes null when nothing was verified, but verification_name is still written,
  // empty if it was null.
  object["verification"] =
      a.verification == gateway_admission_not_verified ? ordered_json(nullptr) : ordered_json(a.verification);
  object["verification_name"] = str(a.verification_name);
  object["signer"] = str(a.signer);
  object["own_signer"] = str(a.own_signer);
  object["image"] = str(a.image);
  object["source"] = source_word(a.source);
  object["reason"] = reason_word(a.reason);
  object["reason_text"] = str(a.reason_text);
  return object;
}

// emplace into the multiset counts a repeated registration twice. operator[] creates the pid's set
// on its first listener. The emit and the notify happen under the lock, so a woken waiter sees the
// table and the printed line agree.
void observed_state::listener_added(std::uint32_t pid, const std::string& channel,
                                    const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_[pid].emplace(channel, id);
  out_.emit(listener_text('+', pid, channel, id),
            listener_object("new_listener", pid, channel, id));
  changed_.notify_all();
}

// The removal line is emitted even when no matching entry was recorded, for example a listener
// registered before this host began watching.
void observed_state::listener_removed(std::uint32_t pid, const std::string& channel,
                                      const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto process = listeners_.find(pid);
  if (process != listeners_.end()) {
    // Erasing through the iterator drops a single copy of a duplicated listener, whereas
    // erase(key) would drop all of them. An empty pid entry is then removed so that find_locked
    // never visits it.
    const auto it = process->second.find(listener(channel, id));
    if (it != process->second.end()) process->second.erase(it);
    if (process->second.empty()) listeners_.erase(process);
  }
  out_.emit(listener_text('-', pid, channel, id),
            listener_object("listener_removed", pid, channel, id));
  changed_.notify_all();
}

// Only "connect" and "disconnect" change connections_. The other events are just emitted. For
// example, ("connect", false, "p", 7, none) prints "connect remote pipe=p pid=7", while "listen"
// prints neither side nor pid.
void observed_state::gateway_event(const char* event, bool local, const std::string& pipe,
                                   std::uint32_t pid, std::optional<std::uint32_t> err) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool is_listen = std::strcmp(event, "listen") == 0;
  const connection key{local, pipe, pid};
  if (std::strcmp(event, "connect") == 0) {
    connections_.insert(key);
  } else if (std::strcmp(event, "disconnect") == 0) {
    const auto it = connections_.find(key);
    // As with listeners, removing through the iterator takes away one copy of a connection that
    // was recorded twice.
    if (it != connections_.end()) connections_.erase(it);
  }

  std::string text = event;
  ordered_json object{{"event", event}};
  if (!is_listen) {
    text += local ? " local" : " remote";
    object["side"] = local ? "local" : "remote";
  }
  text += " pipe=" + printable(pipe);
  object["pipe"] = pipe;
  if (!is_listen) {
    text += " pid=" + std::to_string(pid);
    object["pid"] = pid;
  }
  if (err) {
    text += " err=" + std::to_string(*err);
    object["err"] = *err;
  }
  out_.emit(text, object);
  changed_.notify_all();
}

// The state stays unchanged, so there is no notify. The lock still serializes this emit with the
// other notifications.
void observed_state::admission(const gateway_admission& a) {
  std::lock_guard<std::mutex> lock(mutex_);
  out_.emit(admission_text("admission", a), admission_object("admission", a));
}

// The caller must hold mutex_. Pids are visited in ascending order and the first one holding the
// listener is returned. For example, with the listener at pids 3 and 9 and no pid filter, the
// result is 3.
std::optional<std::uint32_t> observed_state::find_locked(const listener& wanted,
                                                         std::optional<std::uint32_t> pid) const {
  for (const auto& [process, list] : listeners_) {
    if (pid && process != *pid) continue;
    if (list.count(wanted) != 0) return process;
  }
  return std::nullopt;
}

// wait_for with a predicate checks the table once before sleeping and again after every wakeup or
// spurious wake. On timeout it returns the predicate's last value. found is set inside the
// predicate, so it holds the result of the final check.
std::optional<std::uint32_t> observed_state::wait_listener(const std::string& channel,
                                                           const std::string& id,
                                                           std::optional<std::uint32_t> pid,
                                                           bool present,
                                                           std::chrono::milliseconds timeout) {
  const listener wanted(channel, id);
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<std::uint32_t> found;
  const bool done = changed_.wait_for(lock, timeout, [&] {
    found = find_locked(wanted, pid);
    return found.has_value() == present;
  });
  if (!done) return std::nullopt;
  // When waiting for absence, found is empty on success, so 0 is returned to tell success apart
  // from the nullopt of a timeout.
  return present ? found : std::optional<std::uint32_t>(0);
}

// No mutex is taken. The snapshot call goes into the component, and its callbacks fill collector's
// own map. That map orders the rows by ascending pid and keeps the bus's order within each pid.
void observed_state::print_listeners(ilistener_snapshot* snapshot) {
  // The bus's own table, copied at once: the notifications of a peer that
  // connected before this host watched the bus may never come, and those in
  // flight would make a table kept from them lag behind.
  struct collector final : ilistener_snapshot_sink {
    void on_snapshot_size(std::uint64_t) override {}
    void on_snapshot_listener(std::uint32_t pid, const char* channel, const char* id) override {
      // guarded keeps an allocation failure inside the component's callback from propagating, at
      // the cost of dropping that row.
      guarded([&] { rows[pid].emplace_back(str(channel), str(id)); });
    }
    std::map<std::uint32_t, std::vector<listener>> rows;
  } copy;
  std::uint64_t last = 0;
  if (snapshot == nullptr) {
    out_.error("list: the bus offers no listener snapshot");
    return;
  }
  // A nonzero return value is treated as failure, and nothing is printed for a partially filled
  // copy.
  if (const std::uint32_t err = snapshot->take_listener_snapshot(&copy, &last)) {
    out_.error("list: the listener snapshot failed (err=" + std::to_string(err) + ")");
    return;
  }
  std::size_t count = 0;
  std::string rows;
  ordered_json processes = ordered_json::array();
  // count adds up the listeners of every pid. For example, two listeners at pid 5 give "list: 2"
  // followed by two indented "pid=5" lines.
  for (const auto& [pid, list] : copy.rows) {
    ordered_json entries = ordered_json::array();
    for (const auto& [channel, id] : list) {
      ++count;
      rows += "\n  pid=" + std::to_string(pid) + " channel=" + printable(channel) +
              " id=" + printable(id);
      entries.push_back(ordered_json{{"channel", channel}, {"id", id}});
    }
    processes.push_back(ordered_json{{"pid", pid}, {"listeners", std::move(entries)}});
  }
  out_.emit("list: " + std::to_string(count) + rows,
            ordered_json{{"event", "list"}, {"processes", std::move(processes)}});
}

// The multiset order comes from connection::operator<. Because false sorts before true, remote
// connections are listed before local ones, then by pipe and pid, and duplicates are counted.
void observed_state::print_connections(bool has_gateway) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text = "connections: " + std::to_string(connections_.size());
  if (!has_gateway) text += " (the bus has no gateway)";
  ordered_json list = ordered_json::array();
  for (const connection& c : connections_) {
    text += std::string("\n  ") + (c.local ? "local" : "remote") + " pipe=" + printable(c.pipe) +
            " pid=" + std::to_string(c.pid);
    list.push_back(
        ordered_json{{"side", c.local ? "local" : "remote"}, {"pipe", c.pipe}, {"pid", c.pid}});
  }
  out_.emit(text, ordered_json{{"event", "connections"},
                               {"gateway", has_gateway},
                               {"connections", std::move(list)}});
}

// The static_cast returns the ibus_observer subobject for both the observer id and the base
// interface id. Any other id returns nullptr.
void* bus_watch::GetInterface(GUID iid) {
  if (qm::same_iid(iid, IID_ibus_observer) || qm::same_iid(iid, IID_IQmBaseInterface)) {
    return static_cast<ibus_observer*>(this);
  }
  return nullptr;
}

void bus_watch::on_new_listener(std::uint32_t pid, const char* channel, const char* id) {
  guarded([&] { state_.listener_added(pid, str(channel), str(id)); });
}

void bus_watch::on_listener_removed(std::uint32_t pid, const char* channel, const char* id) {
  guarded([&] { state_.listener_removed(pid, str(channel), str(id)); });
}

// gateway_watch has two bases, and each id returns the matching subobject. The admission observer
// pointer can differ in address from the igateway_observer one, so the casts matter.
void* gateway_watch::GetInterface(GUID iid) {
  if (qm::same_iid(iid, IID_igateway_observer) || qm::same_iid(iid, IID_igateway_observer_base) ||
      qm::same_iid(iid, IID_IQmBaseInterface)) {
    return static_cast<igateway_observer*>(this);
  }
  if (qm::same_iid(iid, IID_igateway_admission_observer)) return static_cast<igateway_admission_observer*>(this);
  return nullptr;
}

// A null admission is ignored instead of being dereferenced.
void gateway_watch::on_admission(const gateway_admission* admission) {
  if (admission == nullptr) return;
  guarded([&] { state_.admission(*admission); });
}

// The true and 0 given here never reach the output, because gateway_event omits side and pid for
// "listen".
void gateway_watch::on_listen(const char* name) {
  guarded([&] { state_.gateway_event("listen", true, str(name), 0, std::nullopt); });
}
void gateway_watch::on_local_connect(const char* name, std::uint32_t pid) {
  guarded([&] { state_.gateway_event("connect", true, str(name), pid, std::nullopt); });
}
void gateway_watch::on_local_disconnect(const char* name, std::uint32_t pid) {
  guarded([&] { state_.gateway_event("disconnect", true, str(name), pid, std::nullopt); });
}
void gateway_watch::on_local_start_communication(const char* name, std::uint32_t pid) {
  guarded([&] { state_.gateway_event("start", true, str(name), pid, std::nullopt); });
}
// The error code is passed as err, which adds " err=N" to the text and an "err" field to the JSON.
void gateway_watch::on_local_error(const char* name, std::uint32_t pid, std::uint32_t err) {
  guarded([&] { state_.gateway_event("error", true, str(name), pid, err); });
}
void gateway_watch::on_remote_connect(const char* name, std::uint32_t pid) {
  guarded([&] { state_.gateway_event("connect", false, str(name), pid, std::nullopt); });
}
void gateway_watch::on_remote_disconnect(const char* name, std::uint32_t pid) {
  guarded([&] { state_.gateway_event("disconnect", false, str(name), pid, std::nullopt); });
}
void gateway_watch::on_remote_start_communication(const char* name, std::uint32_t pid) {
  guarded([&] { state_.gateway_event("start", false, str(name), pid, std::nullopt); });
}
void gateway_watch::on_remote_error(const char* name, std::uint32_t pid, std::uint32_t err) {
  guarded([&] { state_.gateway_event("error", false, str(name), pid, err); });
}

}  // namespace vorbel_host
