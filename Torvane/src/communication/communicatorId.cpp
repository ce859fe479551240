#include "communication/communicatorId.h"

namespace {
// 0 went to the HTTP API's id; constant-initialised, so no static-order issue.
uint64_t g_nextUniqueId = 1;
constexpr CommunicatorId kHttpApiId{0, CommunicatorKind::HttpApi};
}  // namespace

uint64_t nextUniqueId() { return g_nextUniqueId++; }

const CommunicatorId& httpApiCommunicatorId() { return kHttpApiId; }
