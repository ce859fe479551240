/*
 * Releases the registries' connections and the aliases while every context member is still alive.
 */
#include "serverContext.h"

#include "aliases/aliasFactory.h"

ServerContext::ServerContext() = default;

ServerContext::~ServerContext() {
  // Implicit member destruction alone would empty apiConnections first, the reverse of this order.
  clearRegistries();
}

void ServerContext::clearRegistries() {
  liveConnections.clear();
  recordingConnections.clear();
  switcherConnections.clear();
  apiConnections.clear();
  if (aliasFactory) aliasFactory->clear();
}

ServerContext& getServerContext() {
  static ServerContext context;
  return context;
}
