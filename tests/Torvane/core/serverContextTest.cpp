/*
 * Checks that repeated calls yield the same context and that clearing its registries drops the
 * connections and aliases in them. The context is shared by the whole process, so the second test
 * clears it first and finally removes the alias factory it installed.
 */
#include "serverContext.h"

#include <gtest/gtest.h>

#include <memory>

#include "aliases/aliasFactory.h"

namespace {

// The registries hold connection types defined elsewhere; a shared pointer
// with its own deleter stands for one and shows when it is released.
template <typename T>
std::shared_ptr<T> trackedConnection(int* released) {
  // Even with a null pointer the shared pointer has a control block, so the deleter runs once when
  // the last owner goes. No T is ever created or accessed.
  return std::shared_ptr<T>(static_cast<T*>(nullptr), [released](T*) { ++*released; });
}

TEST(ServerContext, OneContextForTheProcess) {
  EXPECT_EQ(&getServerContext(), &getServerContext());
}

TEST(ServerContext, ClearRegistriesReleasesWhatNothingElseHolds) {
  ServerContext& ctx = getServerContext();
  ctx.clearRegistries();  // empty registries: nothing happens
  int released = 0;
  ctx.liveConnections["live_1"] = trackedConnection<ConnectionLive>(&released);
  auto stillHeld = trackedConnection<ConnectionLive>(&released);
  ctx.liveConnections["live_2"] = stillHeld;
  ctx.recordingConnections["rec_3"] = trackedConnection<ConnectionRecordings>(&released);
  ctx.switcherConnections["sw"] = trackedConnection<ConnectionSwitcher>(&released);
  ctx.apiConnections["rtsp_stream_info_x"] = trackedConnection<ConnectionAPI>(&released);
  ctx.aliasFactory = std::make_shared<AliasFactory>();
  ASSERT_TRUE(ctx.aliasFactory->addLiveAlias("a1", 0, true, "live_1", false, true));

  ctx.clearRegistries();
  // Five connections were made, but stillHeld keeps live_2 alive, so four are released here and
  // the fifth on its reset.
  EXPECT_EQ(released, 4);
  EXPECT_TRUE(ctx.liveConnections.empty());
  EXPECT_TRUE(ctx.recordingConnections.empty());
  EXPECT_TRUE(ctx.switcherConnections.empty());
  EXPECT_TRUE(ctx.apiConnections.empty());
  EXPECT_TRUE(ctx.aliasFactory->getAliases().empty());
  stillHeld.reset();
  EXPECT_EQ(released, 5);
  ctx.aliasFactory.reset();
}

}  // namespace
