#include "serverContext.h"

#if __has_include("aliases/aliasFactory.h")
#include "aliases/aliasFactory.h"
#define TV_HAVE_ALIAS_FACTORY 1
#endif

ServerContext::ServerContext() = default;

ServerContext::~ServerContext() {
  clearRegistries();
}

void ServerContext::clearRegistries() {
  liveConnections.clear();
  recordingConnections.clear();
  switcherConnections.clear();
  apiConnections.clear();
#ifdef TV_HAVE_ALIAS_FACTORY
  if (aliasFactory) aliasFactory->clear();
#endif
}

ServerContext& getServerContext() {
  static ServerContext context;
  return context;
}
