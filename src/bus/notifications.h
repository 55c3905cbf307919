// Listener notifications of a bus: the tasks the bus posts to its notifier
// thread, and the walks over its observer list that they run.
#pragma once

#include <vorbel/ibus.h>
#include <vorbel/ilistener_snapshot.h>

#include <cstdint>

#include "bus/listener.h"
#include "platform/callback_list.h"
#include "platform/task_pool.h"

using bus_observer_list = CallbackList<ibus_observer_base*>;

// Run only on the bus's notifier thread. Each writes its line, then calls
// every registered observer: through ibus_numbered_observer (with `number`) when
// it answers that, otherwise through ibus_observer when it answers that.
void notify_new_listener(bus_observer_list* list, std::uint64_t number, std::uint32_t pid,
                         const char* channel, const char* id);
void notify_listener_removed(bus_observer_list* list, std::uint64_t number, std::uint32_t pid,
                             const char* channel, const char* id);

// Posting: the observer list is read when the task runs, not when it is
// posted. The tasks hold copies; they never touch the bus itself. `last` is
// the number of the last listener notified so far; a post numbers its
// listeners from `last` + 1 and advances `last` only once it has succeeded
// (the caller holds the lock that guards `last`, so numbers follow the order
// of posting, which is the order of delivery).
void post_new_listener(task_pool<0>& pool, bus_observer_list* list, std::uint64_t& last,
                       std::uint32_t pid, const listener& item);
void post_listener_removed(task_pool<0>& pool, bus_observer_list* list, std::uint64_t& last,
                           std::uint32_t pid, const listener& item);
// One task for a peer's whole change: the notifications of `added`, then
// those of `removed`. Both lists are taken (left empty) once the task is
// posted; when memory runs out first, it throws and leaves both as they were,
// so a caller that changes its table only after this call keeps the table
// and what observers were told the same.
void post_listener_changes(task_pool<0>& pool, bus_observer_list* list, std::uint64_t& last,
                           std::uint32_t pid, listener_list& added, listener_list& removed);
