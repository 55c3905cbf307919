// Which listeners a bus knows, as one consistent copy, and numbered
// notifications that let a host join that copy to the notifications that
// follow it with no gap and no duplicate.
//
// The recipe (vorbel::listener_table in host.h does it for you):
//   1. add an observer that answers IID_ibus_numbered_observer, and hold back
//      what it hears;
//   2. take a snapshot: it gives the table and the number of the last
//      notification the table already includes;
//   3. apply the snapshot, then the held-back notifications numbered above
//      that number, then every later one; drop those at or below it.
#pragma once

#include <vorbel/ibus.h>
#include <vorbel/qm_base.h>

#include <cstdint>

// {C966D109-93F2-4B07-9037-45BE82EFED8F}: answered by the bus's GetInterface.
inline constexpr GUID IID_ilistener_snapshot = {
    0xC966D109, 0x93F2, 0x4B07, {0x90, 0x37, 0x45, 0xBE, 0x82, 0xEF, 0xED, 0x8F}};
// {4CD34ADE-ADCA-46EE-B091-A9D3741B88CF}: asked of each of a bus's observers
// before IID_ibus_observer; an observer that answers it is called through it
// only.
inline constexpr GUID IID_ibus_numbered_observer = {
    0x4CD34ADE, 0xADCA, 0x46EE, {0xB0, 0x91, 0xA9, 0xD3, 0x74, 0x1B, 0x88, 0xCF}};

// Listener notifications with their numbers. A bus numbers every listener it
// notifies about from 1 up, one number per listener, in the order the
// notifications are delivered. Same thread and rules as ibus_observer: the
// bus's notification thread, one at a time, strings valid during the call.
struct ibus_numbered_observer : ibus_observer_base {
  virtual void on_numbered_new_listener(std::uint64_t number, std::uint32_t pid, const char* channel,
                                        const char* id) = 0;
  virtual void on_numbered_listener_removed(std::uint64_t number, std::uint32_t pid, const char* channel,
                                            const char* id) = 0;
};

// Receives a snapshot, owned by the caller.
struct ilistener_snapshot_sink {
  // Once, before the entries, with their count (to reserve room).
  virtual void on_snapshot_size(std::uint64_t count) = 0;
  // Once per listener, ordered by pid, then channel, then id (bytes); a
  // listener registered twice comes twice. Strings valid during the call.
  virtual void on_snapshot_listener(std::uint32_t pid, const char* channel, const char* id) = 0;
};

struct ilistener_snapshot : IQmBaseInterface {
  // Copies the whole table (this process's listeners and every connected
  // process's) under the bus's lock, then, with no lock of the bus held and
  // on the calling thread, hands the copy to `sink`. `*last_number` is the
  // number of the last notification the copy includes (0 when there was
  // none yet). Returns 0; 87 (ERROR_INVALID_PARAMETER) for a null argument,
  // with nothing called; 14 (ERROR_OUTOFMEMORY) when the copy could not be
  // made, with nothing called. Any host thread may call it, also from inside
  // a notification of this bus, as long as it holds a use of the bus.
  virtual std::uint32_t take_listener_snapshot(ilistener_snapshot_sink* sink, std::uint64_t* last_number) = 0;
};
