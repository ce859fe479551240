#pragma once

#include <cstdint>
#include <map>
#include <memory>

class CommunicatorBase;

// The owner of every server-side connection that no stream connection holds:
// each accepted TcpServerConnection until its protocol is recognised, then the
// protocol handler that took it over. Keyed by the 64-bit id of the
// connection's CommunicatorId; inserting under a present id replaces the entry.
// A connection erases its own entry when it closes with nobody listening.
//
// Loop thread only.
using ServerConnectionMap = std::map<uint64_t, std::shared_ptr<CommunicatorBase>>;
extern ServerConnectionMap serverConnections;

// Releases every entry while the event loop still exists: their sockets and
// timers belong to the loop, which is freed before static destruction runs.
// Entries that the releases add are released too.
void releaseServerConnections();
