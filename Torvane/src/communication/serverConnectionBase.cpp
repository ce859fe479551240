#include "communication/serverConnectionBase.h"

#include "utils/serverLogger.h"

ServerConnectionBase::ServerConnectionBase(int32_t kind, std::string address)
    : CommunicatorBase(kind), address(std::move(address)) {}

// Releases the alias (it may have been the last holder), then the address.
ServerConnectionBase::~ServerConnectionBase() = default;

void ServerConnectionBase::streamChanged() {}

bool ServerConnectionBase::notifyClosedOrLog(const std::string& text, uint32_t event) {
  if (hasListeners()) {
    notifyListeners(event, text);
    return true;
  }
  TV_LOG_DEBUG(text);
  return false;
}
