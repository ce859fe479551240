/*
 * Stores the remote host and port and passes the kind to CommunicatorBase.
 */
#include "communication/clientConnectionBase.h"

ClientConnectionBase::ClientConnectionBase(int32_t kind, std::string host, uint32_t port)
    : CommunicatorBase(kind), host(std::move(host)), port(port) {}

ClientConnectionBase::~ClientConnectionBase() = default;
