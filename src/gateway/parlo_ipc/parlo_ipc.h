// Interface of parlo_ipc.dll, the named-pipe IPC library that joins the
// channels of buses in different processes. Shared by the component and the
// stand-in library under siblings/parlo_ipc.
//
// The component loads the library from its own folder, creates one gateway
// per bus with its event sink, and calls only the four slots below. The
// library calls the sink from its own threads, possibly several at once, from
// create_gateway on and never after destroy_gateway has returned. Pipe
// handles stay the library's; the component never closes them.
//
// Several connect events may run at once, also on one pipe: an admission
// that takes long (a large image to verify) holds back no other connection.
//
// Origin of delivered messages: every message the library delivers from a
// pipe carries the blob origin_pid_blob, 4 bytes, little-endian: the id of
// the process at the other end of that connection as the system reports it
// (the client's on a served pipe, the server's on an opened one), set by the
// receiving library whatever the sender put under that name. Messages posted
// in this process never carry it. A message that cannot take the blob (it is
// at the messaging library's limits) is dropped with a line.
#pragma once

#include <cstdint>

namespace parlo {
class bus;
}

namespace parlo::ipc {

// A pipe's Win32 handle.
using pipe_handle = void*;

// The blob naming the process a delivered message came from (see above).
inline constexpr const char* origin_pid_blob = "parlo_ipc.origin_pid";

// Calling order: create_gateway; export_channel / import_channel any number
// of times; start; stop; (changes and start again;) destroy_gateway, which
// stops a running gateway.
//
// Results of the slots (Win32 codes; each failure also writes a line):
//   0     success. stop on a gateway that does not run, and start with
//         nothing exported or imported, succeed and do nothing.
//   87    ERROR_INVALID_PARAMETER: a null or empty name; a channel or bus
//         name over 255 bytes or holding a zero byte; a pipe name that is not
//         UTF-8, over 256 characters, or names a pipe on another machine; a
//         link type other than 1, 2 or 3.
//   1247  ERROR_ALREADY_INITIALIZED: start on a running gateway.
//   5023  ERROR_INVALID_STATE: export_channel or import_channel on a running
//         gateway. Channels are fixed from start to stop (a connection's
//         peers agree on them in their hellos); stop, add, start again.
//   1131  ERROR_POSSIBLE_DEADLOCK: a slot called from inside an event of the
//         same gateway, where it would wait for the calling thread itself.
//   1816  ERROR_NOT_ENOUGH_QUOTA: more than 4096 channels on one pipe.
//   8     ERROR_NOT_ENOUGH_MEMORY.
//   start also hands back the code of CreateNamedPipe for a pipe's first
//   instance (5 when another process already owns the name), of parlo_tap,
//   or of starting a thread; nothing is left running then. A server of an
//   imported pipe that is not there is no failure: the client retries.
//
// Link types, a bit set: 1 local posts go out over the pipe, 2 messages from
// the pipe are delivered locally, 3 both (what the component passes).
// Exporting or importing the same channel on the same pipe again keeps one
// entry with the latest link type.
//
// Pipe names: a bare name gets the prefix "\\.\pipe\"; a full local path is
// kept; names differing only in letter case are one pipe. on_listen gets the
// name as it was given to export_channel.
//
// Routing: a message posted locally on an exported channel goes to every
// admitted client of each pipe exporting it (to a client whose hello is in,
// only if it joined the channel); one posted on an imported channel goes to
// the server under the remote channel's name. A message that arrives over a
// pipe is delivered to the local subscriptions only (parlo_inject), never
// sent out over another pipe. A client asking for a channel that the pipe
// does not export gets a line and no join; the other joins stand.
//
// Events, per connection, in this order (the handle stays open and unused
// by another connection until the disconnect event has returned):
//   served pipes:  on_listen(h, name) when instance h starts listening;
//                  on_local_connect(h, client pid) before anything is read
//                  from it - false disconnects the client and h gets no
//                  other event; the connect events of several clients may
//                  run at once; on_local_start_communication(h) when the
//                  client's hello is in; on_local_error(h, err) when the
//                  connection fails (13 a malformed or oversized frame or a
//                  broken protocol, 1816 a client that does not read, or the
//                  I/O code); on_local_disconnect(h) last.
//   opened pipes:  on_remote_connect(h, server pid); false closes it, no
//                  other event; on_remote_start_communication(h) when the
//                  server's hello is in; on_remote_error(h, err);
//                  on_remote_disconnect(h) last. Then the client reconnects
//                  until stop, waiting 20 ms doubling up to 1 s.
//   Nothing is written to a connection before its connect event admitted
//   it, and every message posted on its channels after the event returned
//   reaches it. No event is raised once stop (or destroy_gateway) returned.
//   Every message delivered from a connection carries origin_pid_blob
//   (above).
class gateway {
 public:
  // Pipe events. "local" events concern pipes this process serves (exported
  // channels), "remote" events pipes it opened to other processes (imported
  // channels). No destructor slot.
  class events {
   public:
    // A pipe instance is listening; `name` may be null.
    virtual void on_listen(pipe_handle pipe, const char* name) = 0;
    // A client connected; false refuses it (the library disconnects it
    // without reading anything from it).
    virtual bool on_local_connect(pipe_handle pipe, std::uint32_t pid) = 0;
    virtual void on_local_disconnect(pipe_handle pipe) = 0;
    virtual void on_local_start_communication(pipe_handle pipe) = 0;
    virtual void on_local_error(pipe_handle pipe, std::uint32_t err) = 0;
    // This process connected to a server with process id `pid`.
    virtual bool on_remote_connect(pipe_handle pipe, std::uint32_t pid) = 0;
    virtual void on_remote_disconnect(pipe_handle pipe) = 0;
    virtual void on_remote_start_communication(pipe_handle pipe) = 0;
    virtual void on_remote_error(pipe_handle pipe, std::uint32_t err) = 0;

   protected:
    ~events() = default;
  };

  // Each returns 0 for success, else one of the codes listed above.
  virtual std::uint32_t start() = 0;
  virtual std::uint32_t stop() = 0;
  // Offers the local channel on the named pipe.
  virtual std::uint32_t export_channel(const char* channel, const char* pipe,
                                       std::uint32_t link_type) = 0;
  // Joins the local channel with `remote_channel` of bus `bus_name`, reached
  // over the named pipe.
  virtual std::uint32_t import_channel(const char* channel, const char* pipe, const char* bus_name,
                                       const char* remote_channel, std::uint32_t link_type) = 0;

 protected:
  ~gateway() = default;
};

// Exports, resolved by name: "create_gateway" and "destroy_gateway".
using create_gateway_fn = gateway* (*)(parlo::bus* bus, gateway::events* sink);
using destroy_gateway_fn = void (*)(gateway* gateway);

}  // namespace parlo::ipc
