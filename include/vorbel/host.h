// Header-only helpers for hosts (C++17, any Windows compiler):
//   host_library               loads vorbel.dll, creates the registry, gives it back
//   scoped_bus                 one use of a bus; removes its observers and gives the use back
//   bus_observer_adapter       an ibus_observer with empty defaults
//   gateway_observer_adapter   an igateway_observer and igateway_admission_observer with empty defaults
//   listener_table             the listener table of a bus: a snapshot joined to the
//                              notifications after it, with no gap and no duplicate
//   link_* and security_*      the values of the configuration's link_type and security
//
//   vorbel::host_library lib;
//   if (std::uint32_t err = lib.open(vorbel::program_folder())) { ... }
//   vorbel::scoped_bus bus(lib.registry(), "main", &config);
//   bus.add_observer(&my_bus_observer);
//   bus.add_gateway_observer(&my_gateway_observer);
//   ...                        // the scoped_bus goes before the host_library
//
// Each helper has one owner and is used by one thread at a time, except where
// a comment says otherwise; none is copyable.
#pragma once

#include <vorbel/ilistener_snapshot.h>
#include <vorbel/vorbel.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vorbel {

// link_type of an exported or imported channel: which ways its messages
// cross the pipe. link_both is what the component itself uses.
inline constexpr std::uint32_t link_send = 1;     // local posts go out over the pipe
inline constexpr std::uint32_t link_receive = 2;  // what comes in is delivered locally
inline constexpr std::uint32_t link_both = 3;

// security of a pipe: whom it admits. On an exported pipe: which clients;
// on an imported pipe: which server this process agrees to join. Either way
// this process itself must be signed (an unsigned process refuses, and is
// refused by, everybody).
inline constexpr std::uint32_t security_same_signer = 0;  // peers signed by this process's signer only
inline constexpr std::uint32_t security_any_signer = 1;   // also peers of another valid signer

// The folder of this program (no trailing backslash), where a host usually
// puts vorbel.dll and its siblings; empty when it cannot be read.
inline std::wstring program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(/* module */ nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    if (length < path.size()) break;
    if (path.size() >= 32768) return std::wstring();  // cut even at the longest path
    path.resize(path.size() * 2);
  }
  path.resize(path.find(L'\0'));
  const std::wstring::size_type slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

class host_library {
 public:
  host_library() = default;
  host_library(const host_library&) = delete;
  host_library& operator=(const host_library&) = delete;
  ~host_library() { close(); }

  // Loads `folder`\vorbel.dll (the folder must also hold the sibling
  // libraries) and creates the registry. Returns 0 or a Win32 error code: the
  // loader's, 127 when an export is missing, or QmCreateObject's result.
  std::uint32_t open(const std::wstring& folder) {
    close();
    std::wstring path = folder;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += L"vorbel.dll";
    module_ = ::LoadLibraryW(path.c_str());
    if (module_ == nullptr) {
      const DWORD err = ::GetLastError();
      return err != 0 ? err : ERROR_MOD_NOT_FOUND;
    }
    create_ = reinterpret_cast<QmCreateObject_fn>(
        reinterpret_cast<void*>(::GetProcAddress(module_, "QmCreateObject")));
    destroy_ = reinterpret_cast<QmDestroyObject_fn>(
        reinterpret_cast<void*>(::GetProcAddress(module_, "QmDestroyObject")));
    if (create_ == nullptr || destroy_ == nullptr) {
      close();
      return ERROR_PROC_NOT_FOUND;
    }
    void* object = nullptr;
    const std::uint32_t err = create_(VORBEL_OBJECT_NAME, IID_IQmBaseInterface, &object);
    if (err != 0 || object == nullptr) {
      close();
      return err != 0 ? err : ERROR_OUTOFMEMORY;
    }
    registry_ = static_cast<ivorbel*>(object);
    return 0;
  }

  // Gives the registry back and unloads the library.
  void close() {
    if (registry_ != nullptr) {
      destroy_(VORBEL_OBJECT_NAME, registry_);
      registry_ = nullptr;
    }
    if (module_ != nullptr) {
      ::FreeLibrary(module_);
      module_ = nullptr;
    }
    create_ = nullptr;
    destroy_ = nullptr;
  }

  ivorbel* registry() const { return registry_; }
  HMODULE module() const { return module_; }

 private:
  HMODULE module_ = nullptr;
  QmCreateObject_fn create_ = nullptr;
  QmDestroyObject_fn destroy_ = nullptr;
  ivorbel* registry_ = nullptr;
};

}  // namespace vorbel

namespace vorbel {

// Listener notifications with nothing to do by default: override what you
// need. Called on the bus's notification thread (see ibus_observer).
class bus_observer_adapter : public ibus_observer {
 public:
  void* GetInterface(GUID iid) override {
    if (qm::same_iid(iid, IID_ibus_observer) || qm::same_iid(iid, IID_IQmBaseInterface)) {
      return static_cast<ibus_observer*>(this);
    }
    return nullptr;
  }
  void on_new_listener(std::uint32_t, const char*, const char*) override {}
  void on_listener_removed(std::uint32_t, const char*, const char*) override {}

 protected:
  ~bus_observer_adapter() = default;
};

// Connection notifications and admission decisions with nothing to do by
// default. Called on the gateway's notification thread (see
// igateway_observer). `name` is "\\.\pipe\x" in on_listen and "\x" in the
// other events, for the same pipe x.
class gateway_observer_adapter : public igateway_observer, public igateway_admission_observer {
 public:
  void* GetInterface(GUID iid) override {
    if (qm::same_iid(iid, IID_igateway_observer) || qm::same_iid(iid, IID_igateway_observer_base) ||
        qm::same_iid(iid, IID_IQmBaseInterface)) {
      return static_cast<igateway_observer*>(this);
    }
    if (qm::same_iid(iid, IID_igateway_admission_observer)) return static_cast<igateway_admission_observer*>(this);
    return nullptr;
  }
  void on_listen(const char*) override {}
  void on_local_connect(const char*, std::uint32_t) override {}
  void on_local_disconnect(const char*, std::uint32_t) override {}
  void on_local_start_communication(const char*, std::uint32_t) override {}
  void on_local_error(const char*, std::uint32_t, std::uint32_t) override {}
  void on_remote_connect(const char*, std::uint32_t) override {}
  void on_remote_disconnect(const char*, std::uint32_t) override {}
  void on_remote_start_communication(const char*, std::uint32_t) override {}
  void on_remote_error(const char*, std::uint32_t, std::uint32_t) override {}
  void on_admission(const gateway_admission*) override {}

 protected:
  ~gateway_observer_adapter() = default;
};

// The listener table of one bus, complete from the moment attach returns:
// attach adds it as an observer, then takes a snapshot; notifications that
// arrive meanwhile are held back, and those the snapshot already includes
// are dropped (they carry numbers, see ilistener_snapshot.h). Override
// on_added and on_removed to hear each change once: the snapshot's entries
// first (on the attaching thread), then every later notification (on the
// bus's notification thread). They run under the table's lock, one at a
// time; they must not call entries() or attach. Any thread may call entries.
class listener_table : public ibus_numbered_observer {
 public:
  using entry = std::tuple<std::uint32_t, std::string, std::string>;  // pid, channel, id

  listener_table() = default;
  virtual ~listener_table() = default;
  listener_table(const listener_table&) = delete;
  listener_table& operator=(const listener_table&) = delete;

  // Adds this table to `bus`'s observers and fills it. 0; 87 for a null
  // bus, a bus without the snapshot face, or a table already attached
  // (add_observer refused it); or the snapshot's error, after which the
  // observer has been removed again.
  std::uint32_t attach(ibus* bus) {
    if (bus == nullptr) return ERROR_INVALID_PARAMETER;
    auto* snapshot = static_cast<ilistener_snapshot*>(bus->GetInterface(IID_ilistener_snapshot));
    if (snapshot == nullptr) return ERROR_INVALID_PARAMETER;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      synced_ = false;
      held_.clear();
      table_.clear();
    }
    if (!bus->add_observer(this, 0)) return ERROR_INVALID_PARAMETER;
    collector copy;
    std::uint64_t last = 0;
    if (const std::uint32_t err = snapshot->take_listener_snapshot(&copy, &last)) {
      bus->remove_observer(this, 0);
      return err;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const entry& e : copy.entries) apply_locked(true, std::get<0>(e), std::get<1>(e), std::get<2>(e));
    for (const held& h : held_) {
      if (h.number > last) apply_locked(h.added, std::get<0>(h.item), std::get<1>(h.item), std::get<2>(h.item));
    }
    held_.clear();
    last_ = last;
    synced_ = true;
    return 0;
  }
  // Stops the notifications (remove_observer waits for one in progress).
  void detach(ibus* bus) {
    if (bus != nullptr) bus->remove_observer(this, 0);
  }

  // The table now, ordered by pid, channel, id; a listener registered twice
  // appears twice.
  std::vector<entry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return table_;
  }
  // Removals of a listener the table did not hold: 0 unless the table missed
  // a notification.
  std::uint64_t unmatched_removals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unmatched_;
  }

  void* GetInterface(GUID iid) override {
    if (qm::same_iid(iid, IID_ibus_numbered_observer) || qm::same_iid(iid, IID_IQmBaseInterface)) {
      return static_cast<ibus_numbered_observer*>(this);
    }
    return nullptr;
  }
  void on_numbered_new_listener(std::uint64_t number, std::uint32_t pid, const char* channel,
                                const char* id) override {
    heard(true, number, pid, channel, id);
  }
  void on_numbered_listener_removed(std::uint64_t number, std::uint32_t pid, const char* channel,
                                    const char* id) override {
    heard(false, number, pid, channel, id);
  }

 protected:
  virtual void on_added(std::uint32_t /* pid */, const std::string& /* channel */, const std::string& /* id */) {}
  virtual void on_removed(std::uint32_t /* pid */, const std::string& /* channel */, const std::string& /* id */) {}

 private:
  struct held {
    bool added;
    std::uint64_t number;
    entry item;
  };
  struct collector final : ilistener_snapshot_sink {
    void on_snapshot_size(std::uint64_t count) override { entries.reserve(static_cast<std::size_t>(count)); }
    void on_snapshot_listener(std::uint32_t pid, const char* channel, const char* id) override {
      entries.emplace_back(pid, channel, id);
    }
    std::vector<entry> entries;
  };

  void heard(bool added, std::uint64_t number, std::uint32_t pid, const char* channel, const char* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!synced_) {
      held_.push_back(held{added, number, entry(pid, channel, id)});
      return;
    }
    if (number <= last_) return;  // already in the snapshot
    apply_locked(added, pid, channel, id);
  }

  void apply_locked(bool added, std::uint32_t pid, const std::string& channel, const std::string& id) {
    entry item(pid, channel, id);
    auto at = std::lower_bound(table_.begin(), table_.end(), item);
    if (added) {
      table_.insert(at, std::move(item));
      on_added(pid, channel, id);
      return;
    }
    if (at == table_.end() || *at != item) {
      ++unmatched_;
      return;
    }
    table_.erase(at);
    on_removed(pid, channel, id);
  }

  mutable std::mutex mutex_;
  bool synced_ = false;
  std::uint64_t last_ = 0;
  std::vector<held> held_;
  std::vector<entry> table_;  // sorted
  std::uint64_t unmatched_ = 0;
};

// One use of a bus, from ivorbel::create_bus, given back with destroy_bus
// when the handle goes; also the observers added through it, removed before
// that in the reverse order of adding (each removal waits for a notification
// in progress, so the observer may go once the handle is gone). The registry
// and every observer added must outlive the handle. Move-only. Do not let a
// handle go inside a notification of its own bus (the last destroy_bus
// waits for that notification).
class scoped_bus {
 public:
  scoped_bus() = default;
  // `bus()` is null when the bus could not be created (the log says why).
  scoped_bus(ivorbel* registry, const char* name, ibus_configuration* provider)
      : registry_(registry), name_(name != nullptr ? name : "") {
    if (registry_ != nullptr && name != nullptr) bus_ = registry_->create_bus(name, provider);
    if (bus_ == nullptr) registry_ = nullptr;
  }
  scoped_bus(const scoped_bus&) = delete;
  scoped_bus& operator=(const scoped_bus&) = delete;
  scoped_bus(scoped_bus&& other) noexcept { swap(other); }
  scoped_bus& operator=(scoped_bus&& other) noexcept {
    if (this != &other) {
      reset();
      swap(other);
    }
    return *this;
  }
  ~scoped_bus() { reset(); }

  ibus* bus() const { return bus_; }
  ibus* operator->() const { return bus_; }
  explicit operator bool() const { return bus_ != nullptr; }
  const std::string& name() const { return name_; }
  // The bus's gateway, or null when it has none (nothing exported or
  // imported, or its start failed).
  igateway* gateway() const { return bus_ != nullptr ? registry_->get_gateway(name_.c_str()) : nullptr; }

  // False when there is no bus (or gateway), or add_observer refused.
  bool add_observer(ibus_observer_base* observer) {
    if (bus_ == nullptr || !bus_->add_observer(observer, 0)) return false;
    return remember(observer, false);
  }
  bool add_gateway_observer(igateway_observer_base* observer) {
    igateway* g = gateway();
    if (g == nullptr || !g->add_observer(observer, 0)) return false;
    return remember(observer, true);
  }
  // Attaches `table` (listener_table::attach) and detaches it on reset.
  std::uint32_t watch(listener_table& table) {
    if (bus_ == nullptr) return ERROR_INVALID_PARAMETER;
    if (const std::uint32_t err = table.attach(bus_)) return err;
    if (remember(static_cast<ibus_observer_base*>(&table), false)) return 0;
    table.detach(bus_);
    return ERROR_OUTOFMEMORY;
  }

  // Removes the observers, newest first, then gives the use back.
  void reset() {
    if (bus_ == nullptr) return;
    igateway* g = gateway();
    for (auto it = added_.rbegin(); it != added_.rend(); ++it) {
      if (it->gateway) {
        if (g != nullptr) g->remove_observer(static_cast<igateway_observer_base*>(it->observer), 0);
      } else {
        bus_->remove_observer(static_cast<ibus_observer_base*>(it->observer), 0);
      }
    }
    added_.clear();
    registry_->destroy_bus(name_.c_str());
    bus_ = nullptr;
    registry_ = nullptr;
  }

 private:
  struct added {
    void* observer;
    bool gateway;
  };
  // `observer` is the pointer as the bus or gateway received it.
  bool remember(void* observer, bool on_gateway) {
    try {
      added_.push_back(added{observer, on_gateway});
      return true;
    } catch (...) {
      if (on_gateway) {
        gateway()->remove_observer(static_cast<igateway_observer_base*>(observer), 0);
      } else {
        bus_->remove_observer(static_cast<ibus_observer_base*>(observer), 0);
      }
      return false;
    }
  }
  void swap(scoped_bus& other) noexcept {
    std::swap(registry_, other.registry_);
    std::swap(name_, other.name_);
    std::swap(bus_, other.bus_);
    std::swap(added_, other.added_);
  }

  ivorbel* registry_ = nullptr;
  std::string name_;
  ibus* bus_ = nullptr;
  std::vector<added> added_;
};

}  // namespace vorbel
