/*
 * Numbers listener changes and posts them as tasks to a bus's notifier pool; when each task runs,
 * it writes a line and walks the observer list. A single change goes through post_one as one task
 * per listener. A peer's batch goes through post_listener_changes as one task that numbers the
 * added listeners first and the removed ones after. In both cases numbering starts at `last` + 1,
 * and `last` moves only after the post has returned, so a post that throws leaves the count
 * untouched.
 */
#include "bus/notifications.h"

#include <exception>
#include <memory>
#include <utility>

#include "logging/logger.h"

namespace {

using notify_fn = void (*)(bus_observer_list*, std::uint64_t, std::uint32_t, const char*, const char*);

void notify(const wchar_t* function, bus_observer_list* list, std::uint64_t number, std::uint32_t pid,
            const char* channel, const char* id, bool added) {
  logging::logger_stream(logging::level_info, function)
      << function << L" pid=" << pid << L" channel=" << channel << L" id=" << id;
  try {
    list->walk([&](ibus_observer_base* entry) {
      // The numbered face wins: an observer that answers both faces gets only the numbered call,
      // because the early return skips the plain face.
      auto* numbered = static_cast<ibus_numbered_observer*>(entry->GetInterface(IID_ibus_numbered_observer));
      if (numbered != nullptr) {
        if (added) {
          numbered->on_numbered_new_listener(number, pid, channel, id);
        } else {
          numbered->on_numbered_listener_removed(number, pid, channel, id);
        }
        return;
      }
      auto* observer = static_cast<ibus_observer*>(entry->GetInterface(IID_ibus_observer));
      if (observer == nullptr) return;
      if (added) {
        observer->on_new_listener(pid, channel, id);
      } else {
        observer->on_listener_removed(pid, channel, id);
      }
    });
  } catch (const std::exception& e) {
    // An observer's exception must not end the notifier thread, and with it
    // the host process.
    logging::logger_stream(logging::level_error, function) << L"observer threw: " << e.what();
  } catch (...) {
    logging::logger_stream(logging::level_error, function) << L"observer threw";
  }
}

void post_one(task_pool<0>& pool, bus_observer_list* list, std::uint64_t& last, std::uint32_t pid,
              const listener& item, notify_fn fn) {
  // Example: with `last` at 5 the task carries 6, and `last` becomes 6 only once post has returned
  // without throwing.
  const std::uint64_t number = last + 1;
  // The task copies the listener, so the channel and id strings it passes stay valid however long
  // the task waits in the pool.
  pool.post([list, number, pid, item, fn] { fn(list, number, pid, item.channel.c_str(), item.id.c_str()); });
  last = number;
}

}  // namespace

void notify_new_listener(bus_observer_list* list, std::uint64_t number, std::uint32_t pid,
                         const char* channel, const char* id) {
  notify(L"notify_new_listener", list, number, pid, channel, id, /* added */ true);
}

void notify_listener_removed(bus_observer_list* list, std::uint64_t number, std::uint32_t pid,
                             const char* channel, const char* id) {
  notify(L"notify_listener_removed", list, number, pid, channel, id, /* added */ false);
}

void post_new_listener(task_pool<0>& pool, bus_observer_list* list, std::uint64_t& last,
                       std::uint32_t pid, const listener& item) {
  post_one(pool, list, last, pid, item, &notify_new_listener);
}

void post_listener_removed(task_pool<0>& pool, bus_observer_list* list, std::uint64_t& last,
                           std::uint32_t pid, const listener& item) {
  post_one(pool, list, last, pid, item, &notify_listener_removed);
}

void post_listener_changes(task_pool<0>& pool, bus_observer_list* list, std::uint64_t& last,
                           std::uint32_t pid, listener_list& added, listener_list& removed) {
  // An empty change posts nothing and leaves `last` as it is.
  if (added.empty() && removed.empty()) return;
  struct changes {
    listener_list added, removed;
  };
  auto shared = std::make_shared<changes>();  // may throw: nothing taken yet
  shared->added.swap(added);
  shared->removed.swap(removed);
  // Example: with `last` at 10, two added and one removed, the added get 11 and 12, the removed
  // gets 13, and `last` ends at 13.
  const std::uint64_t first = last + 1;
  const std::uint64_t count = shared->added.size() + shared->removed.size();
  // std::function needs a copyable callable: the lists travel behind a
  // shared pointer. A change of thousands would hold up the teardown of its
  // bus: the task gives up once the pool is stopping, as the tasks behind it
  // are dropped.
  try {
    pool.post([&pool, list, first, pid, shared] {
      std::uint64_t number = first;
      for (const listener& item : shared->added) {
        // Listeners skipped here still count in `last`, but no notification is sent for them.
        if (pool.stopping()) return;
        notify_new_listener(list, number++, pid, item.channel.c_str(), item.id.c_str());
      }
      for (const listener& item : shared->removed) {
        if (pool.stopping()) return;
        notify_listener_removed(list, number++, pid, item.channel.c_str(), item.id.c_str());
      }
    });
  } catch (...) {
    // Swapping back hands the caller its lists as they were, and `last` is not advanced because
    // the rethrow leaves before the count is added.
    shared->added.swap(added);
    shared->removed.swap(removed);
    throw;
  }
  last += count;
}
