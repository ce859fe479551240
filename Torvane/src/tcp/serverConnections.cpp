#include "tcp/serverConnections.h"

#include "communication/communicatorBase.h"

ServerConnectionMap serverConnections;

void releaseServerConnections() {
  // Moved out first: a destructor that touches the registry must not find a
  // map in the middle of being cleared.
  while (!serverConnections.empty()) {
    ServerConnectionMap released;
    released.swap(serverConnections);
    released.clear();
  }
}
