/*
 * Exercises the links between nodes: data and media going to sinks, data going back to a source,
 * events going to listeners, and the payloads and messages they carry. Recording nodes and
 * listeners note what they receive and run an optional hook on delivery; the hooks unlink or
 * destroy nodes while a walk over the links is under way. Links do not own their targets, so a
 * test controls lifetimes through its own shared pointers. Walk order follows linkKey, which
 * differs between runs, so tests either work out who comes first or assert what holds in both
 * orders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "communication/clientConnectionBase.h"
#include "communication/communicatorBase.h"
#include "communication/dataMessage.h"
#include "communication/eventCode.h"
#include "communication/eventMetadataCommunicator.h"
#include "communication/metadataError.h"
#include "communication/serverConnectionBase.h"
#include "communication/userData.h"
#include "testNodes.h"
#include "utils/runtimeError.h"

namespace {

// Carries no message: these tests ask whether media arrives, not what is in it.
InterleavedMessageContainer emptyMedia() { return InterleavedMessageContainer{}; }

// `what` is the tag a node records for each delivery: "data" and "media" from a source, "back" for
// bytes sent up by a sink.
size_t count(const RecordingNode& node, const std::string& what) {
  return std::count_if(node.received.begin(), node.received.end(),
                       [&](const Received& r) { return r.what == what; });
}

// Nodes and nextUniqueId draw from one counter: if `a` gets 5, the direct draw gives 6 and `b`
// gets 7. The first check is only "at least 1", because earlier tests in the same process may have
// drawn ids already.
TEST(CommunicatorId, HttpApiIdIsZeroAndNodeIdsAreFreshAndIncreasing) {
  EXPECT_EQ(httpApiCommunicatorId().id, 0u);
  EXPECT_EQ(httpApiCommunicatorId().kind, 18);
  auto a = std::make_shared<RecordingNode>(10);
  const uint64_t drawn = nextUniqueId();
  auto b = std::make_shared<RecordingNode>(12);
  EXPECT_GE(a->getId().id, 1u);
  EXPECT_EQ(drawn, a->getId().id + 1);
  EXPECT_EQ(b->getId().id, drawn + 1);
  EXPECT_EQ(a->getId().kind, 10);
  EXPECT_EQ(b->getId().kind, 12);
}

// In a fresh process (the death-test child re-executes the binary) the first
// node gets id 1: 0 is the HTTP API's.
TEST(CommunicatorId, FirstNodeAfterStartUpGetsIdOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 when the id was 1, otherwise 1.
  EXPECT_EXIT(
      {
        auto first = std::make_shared<RecordingNode>();
        std::exit(first->getId().id == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Each way of sending must be a quiet no-op on a node without sinks, source or listeners.
TEST(CommunicatorBase, NoSinksSendsNothing) {
  auto node = std::make_shared<RecordingNode>();
  node->sendDataToSinks(DataMessage("x"));
  node->sendMessageToSinks(emptyMedia());
  node->sendToSource(DataMessage("x"));
  node->notifyListeners(EventCode::Warning, "w");
  EXPECT_EQ(node->getSinkCount(), 0u);
  EXPECT_TRUE(node->received.empty());
}

TEST(CommunicatorBase, LinkFlagsSelectDataAndMedia) {
  struct Case {
    bool data, messages;
    size_t expectData, expectMedia;
  };
  // Covers the four flag combinations; {true, false, 1, 0} is a link that passes data but holds
  // back media.
  for (const Case& c : {Case{true, true, 1, 1}, Case{true, false, 1, 0}, Case{false, true, 0, 1},
                        Case{false, false, 0, 0}}) {
    auto source = std::make_shared<RecordingNode>();
    auto sink = std::make_shared<RecordingNode>();
    auto payload = std::make_shared<UserDataString>("link");
    source->addSink(sink, payload, c.data, c.messages);
    source->sendDataToSinks(DataMessage("bytes"));
    source->sendMessageToSinks(emptyMedia());
    EXPECT_EQ(count(*sink, "data"), c.expectData) << c.data << c.messages;
    EXPECT_EQ(count(*sink, "media"), c.expectMedia) << c.data << c.messages;
    // The payload given with the link must arrive with each delivery, as the same object and not
    // an equal copy.
    for (const Received& r : sink->received) EXPECT_EQ(r.userData, payload);
  }
}

TEST(CommunicatorBase, DataGoesBackToTheSourceWithTheSinksOwnPayload) {
  auto transport = std::make_shared<RecordingNode>();
  auto handler = std::make_shared<RecordingNode>();
  auto payload = std::make_shared<UserDataString>("up");
  handler->setSource(transport, payload);
  // The explicit length keeps the zero byte; built from the bare literal, the string would end
  // after "a".
  handler->sendToSource(DataMessage(std::string("a\0b", 3)));
  ASSERT_EQ(transport->received.size(), 1u);
  EXPECT_EQ(transport->received[0].what, "back");
  EXPECT_EQ(transport->received[0].payload.size(), 3u);
  EXPECT_EQ(transport->received[0].userData, payload);

  // Setting the same source again replaces the flags of the link. The count below stays at 1, from
  // the first send.
  handler->setSource(transport, payload, false, true);  // send-back off: nothing, link stays
  handler->sendToSource(DataMessage("b"));
  EXPECT_EQ(transport->received.size(), 1u);
  EXPECT_EQ(handler->getSource(), transport);
}

TEST(CommunicatorBase, SendToADestroyedSourceClearsTheLink) {
  auto handler = std::make_shared<RecordingNode>();
  auto transport = std::make_shared<RecordingNode>();
  handler->setSource(transport);
  // The handler's link is weak, so this destroys the transport. The next send discovers that and
  // must drop the link instead of calling into it.
  transport.reset();
  handler->sendToSource(DataMessage("x"));
  EXPECT_EQ(handler->getSource(), nullptr);
  // A cleared link must not block a new one.
  auto next = std::make_shared<RecordingNode>();
  handler->setSource(next);
  handler->sendToSource(DataMessage("y"));
  EXPECT_EQ(next->received.size(), 1u);
}

TEST(CommunicatorBase, RemovedSinkGetsNothingAndItsPayloadGoesAtTheNextPass) {
  auto source = std::make_shared<RecordingNode>();
  auto sink = std::make_shared<RecordingNode>();
  auto payload = std::make_shared<UserDataString>("p");
  std::weak_ptr<UserData> weakPayload = payload;
  // Moving the payload in leaves the link entry as its only owner, so the weak pointer tells
  // exactly when the entry is erased.
  source->addSink(sink, std::move(payload));
  source->removeSink(sink);
  EXPECT_FALSE(weakPayload.expired());  // the entry stays until a pass erases it
  // The pass skips the removed sink and then erases its entry, which releases the payload.
  source->sendDataToSinks(DataMessage("x"));
  EXPECT_TRUE(sink->received.empty());
  EXPECT_TRUE(weakPayload.expired());
  source->removeSink(std::make_shared<RecordingNode>());  // unknown: ignored
}

TEST(CommunicatorBase, DestroyedSinkIsSkippedAndTheOthersAreServed) {
  auto source = std::make_shared<RecordingNode>();
  std::vector<std::shared_ptr<RecordingNode>> sinks;
  for (int i = 0; i < 4; ++i) {
    sinks.push_back(std::make_shared<RecordingNode>());
    source->addSink(sinks.back());
  }
  // Destroyed without removeSink: the source has to notice by itself that the target has gone.
  sinks[1].reset();
  source->sendMessageToSinks(emptyMedia());
  EXPECT_EQ(source->getSinkCount(), 3u);
  for (auto& s : sinks) {
    if (s) {
      EXPECT_EQ(s->received.size(), 1u);
    }
  }
}

// The second call turns media off, so of the two sends only the data arrives, once and with the
// second payload. Two entries, or flags merged from both calls, would give a different count.
TEST(CommunicatorBase, AddingTheSameSinkTwiceKeepsOneEntryWithTheSecondSettings) {
  auto source = std::make_shared<RecordingNode>();
  auto sink = std::make_shared<RecordingNode>();
  auto second = std::make_shared<UserDataString>("second");
  source->addSink(sink, std::make_shared<UserDataString>("first"), true, true);
  source->addSink(sink, second, true, false);
  EXPECT_EQ(source->getSinkCount(), 1u);
  source->sendMessageToSinks(emptyMedia());
  source->sendDataToSinks(DataMessage("d"));
  ASSERT_EQ(sink->received.size(), 1u);
  EXPECT_EQ(sink->received[0].what, "data");
  EXPECT_EQ(sink->received[0].userData, second);
}

// Whichever of the two is visited first unlinks the other: the later one gets
// nothing in this pass.
TEST(CommunicatorBase, HandlerRemovingTheFollowingSinkInTheSamePass) {
  auto source = std::make_shared<RecordingNode>();
  auto a = std::make_shared<RecordingNode>();
  auto b = std::make_shared<RecordingNode>();
  source->addSink(a);
  source->addSink(b);
  // Works out the visiting order the same way the walk does, so the hook can be put on the node
  // that is reached first.
  const bool aFirst = CommunicatorBase::linkKey(a.get()) < CommunicatorBase::linkKey(b.get());
  auto first = aFirst ? a : b;
  auto second = aFirst ? b : a;
  first->hook = [&] { source->removeSink(second); };
  source->sendDataToSinks(DataMessage("x"));
  EXPECT_EQ(first->received.size(), 1u);
  EXPECT_TRUE(second->received.empty());
  EXPECT_EQ(source->getSinkCount(), 1u);
}

TEST(CommunicatorBase, SinkDestroyedMidWalkByAnotherSinksHandler) {
  auto source = std::make_shared<RecordingNode>();
  std::vector<std::shared_ptr<RecordingNode>> sinks(5);
  for (auto& s : sinks) {
    s = std::make_shared<RecordingNode>();
    source->addSink(s);
  }
  // Every handler releases every other sink: whatever the address order, no
  // released sink may be called and nothing is touched after release.
  int calls = 0;
  for (auto& s : sinks) {
    // Captures a raw pointer to itself: a shared one stored in the node's own hook would keep that
    // node alive for good and defeat the releases.
    s->hook = [&calls, &sinks, self = s.get()] {
      ++calls;
      for (auto& other : sinks)
        if (other.get() != self) other.reset();
    };
  }
  source->sendMessageToSinks(emptyMedia());
  // The first sink reached destroys the other four, so exactly one handler runs, whichever it is.
  EXPECT_EQ(calls, 1);
  source->sendMessageToSinks(emptyMedia());
  EXPECT_EQ(source->getSinkCount(), 1u);
}

TEST(CommunicatorBase, NodeReleasedByItsOwnSinkDuringAWalkFinishesTheWalk) {
  auto owner = std::make_shared<RecordingNode>();
  // Observes the owner without keeping it alive.
  std::weak_ptr<RecordingNode> weakOwner = owner;
  auto listener = std::make_shared<RecordingListener>();
  auto a = std::make_shared<RecordingNode>();
  auto b = std::make_shared<RecordingNode>();
  owner->addSink(a);
  owner->addSink(b);
  owner->addListener(listener);
  const CommunicatorId ownerId = owner->getId();
  // Both sinks get the hook because either may come first; for the later one the reset does
  // nothing.
  a->hook = [&] { owner.reset(); };
  b->hook = [&] { owner.reset(); };
  // Calling through the raw pointer adds no reference, so after the hook's reset only the walk
  // itself can keep the node alive until it returns.
  RecordingNode* raw = owner.get();
  raw->sendDataToSinks(DataMessage("x"));  // the first handler drops the last reference
  EXPECT_TRUE(weakOwner.expired());
  // Both sinks are served although the first handler gave up the owner halfway through.
  EXPECT_EQ(a->received.size() + b->received.size(), 2u);

  // A listener releasing the notifying node still sees a valid source id.
  auto node = std::make_shared<RecordingNode>(7);
  node->addListener(listener);
  CommunicatorId seen;
  // The id comes in as a reference. The notifying call has to keep the node, or a copy of the id,
  // until the listener returns; otherwise this read would touch freed memory.
  listener->hook = [&](const CommunicatorId& id) {
    node.reset();
    seen = id;  // read after the release
  };
  const CommunicatorId expected = node->getId();
  node->notifyListeners(EventCode::ConnectionClosed, "bye");
  EXPECT_EQ(seen, expected);
  EXPECT_NE(ownerId, expected);
}

TEST(CommunicatorBase, NestedWalksWithRemovalNeverInvalidateTheOuterWalk) {
  auto source = std::make_shared<RecordingNode>();
  std::vector<std::shared_ptr<RecordingNode>> sinks(6);
  for (auto& s : sinks) {
    s = std::make_shared<RecordingNode>();
    source->addSink(s, std::make_shared<UserDataString>("x"));
  }
  // Each handler unlinks itself and its neighbour, then starts a nested pass
  // over the same map: the entry the outer pass stands on is dead by then.
  int depth = 0;
  for (size_t i = 0; i < sinks.size(); ++i) {
    sinks[i]->hook = [&, i] {
      // Deliveries from the nested pass stop here. Only handlers reached by the outer pass unlink
      // and start a pass of their own, so the nesting is one level deep.
      if (depth > 0) return;
      ++depth;
      source->removeSink(sinks[i]);
      // The index wraps around: with six sinks the last one, 5, removes sink 0.
      source->removeSink(sinks[(i + 1) % sinks.size()]);
      source->sendDataToSinks(DataMessage("inner"));
      --depth;
    };
  }
  source->sendDataToSinks(DataMessage("outer"));
  size_t calls = 0;
  for (auto& s : sinks) calls += s->received.size();
  // A loose bound that holds in each visiting order. The first handler unlinks two of the six and
  // its nested pass reaches the other four, which already makes 1 + 4 = 5 deliveries.
  EXPECT_GE(calls, 3u);
  // Without hooks the next pass only delivers and no longer changes the links.
  for (auto& s : sinks) s->hook = nullptr;
  const size_t live = source->getSinkCount();
  EXPECT_LT(live, sinks.size());
  source->sendDataToSinks(DataMessage("again"));  // the outermost pass erases the dead
  EXPECT_EQ(source->getSinkCount(), live);
  size_t after = 0;
  for (auto& s : sinks) after += s->received.size();
  // Each sink still linked got exactly one more delivery, and the unlinked ones got none.
  EXPECT_EQ(after, calls + live);
}

// Listeners follow the same rules as sinks: a second add keeps one entry, and a listener removed
// by an earlier one in the same walk is not called.
TEST(CommunicatorBase, ListenersGetTheSourceIdAndRemovedOnesNothing) {
  auto node = std::make_shared<RecordingNode>(5);
  auto a = std::make_shared<RecordingListener>();
  auto b = std::make_shared<RecordingListener>();
  node->addListener(a);
  node->addListener(a);  // refresh only
  node->addListener(b);
  EXPECT_EQ(node->getListenerCount(), 2u);
  const bool aFirst = CommunicatorBase::linkKey(a.get()) < CommunicatorBase::linkKey(b.get());
  auto first = aFirst ? a : b;
  auto second = aFirst ? b : a;
  first->hook = [&](const CommunicatorId&) { node->removeListener(second); };
  RuntimeError error("boom", "/x/y/file.cpp", 7);
  auto payload = std::make_shared<MetadataError>(&error, 500);
  node->notifyListeners(EventCode::Error, "failed", payload);
  ASSERT_EQ(first->events.size(), 1u);
  EXPECT_TRUE(second->events.empty());
  EXPECT_EQ(first->events[0].source, node->getId());
  // Compares with the bare number on purpose different from the name used to send, which pins
  // EventCode::Error to 1.
  EXPECT_EQ(first->events[0].event, 1u);
  EXPECT_EQ(first->events[0].text, "failed");
  EXPECT_EQ(first->events[0].data, payload);
  EXPECT_EQ(node->getListenerCount(), 1u);
  EXPECT_TRUE(node->hasListeners());
}

// Gives onEvent an empty body and makes notifyClosedOrLog public, so the test can call it
// directly.
class TestServerConnection : public ServerConnectionBase {
 public:
  explicit TestServerConnection(int32_t kind) : ServerConnectionBase(kind, "10.0.0.7") {}
  void onEvent(const CommunicatorId&, uint32_t, const std::string&,
               const std::shared_ptr<EventMetadata>&) override {}
  using ServerConnectionBase::notifyClosedOrLog;
};

TEST(ServerConnectionBase, StartsDetachedAndClosesByEventOrLog) {
  auto handler = std::make_shared<TestServerConnection>(5);
  EXPECT_EQ(handler->getAddress(), "10.0.0.7");
  EXPECT_FALSE(handler->isOutputAttached());
  EXPECT_EQ(handler->getAlias(), nullptr);
  EXPECT_EQ(handler->sharedSelf<TestServerConnection>(), handler);
  std::shared_ptr<EventListener> asListener = handler;
  // The handler must convert to a listener pointer, which is how it can be registered with other
  // nodes.
  EXPECT_NE(asListener, nullptr);

  // Keeps the log line of the listener-less close out of the test output; its text is not checked.
  testing::internal::CaptureStdout();
  // False means that nobody was listening and the text went to the log; true, below, means that it
  // went out as a ConnectionClosed event.
  EXPECT_FALSE(handler->notifyClosedOrLog("closed without listeners"));
  auto listener = std::make_shared<RecordingListener>();
  handler->addListener(listener);
  EXPECT_TRUE(handler->notifyClosedOrLog("bye"));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(listener->events.size(), 1u);
  EXPECT_EQ(listener->events[0].event, EventCode::ConnectionClosed);
  EXPECT_EQ(listener->events[0].text, "bye");
}

// A fresh client reports the host and port it was given and has counted no traffic yet.
TEST(ClientConnectionBase, KeepsHostPortAndZeroCounters) {
  class Client : public ClientConnectionBase {
   public:
    Client() : ClientConnectionBase(10, "camera.local", 554) {}
  };
  auto client = std::make_shared<Client>();
  EXPECT_EQ(client->getHost(), "camera.local");
  EXPECT_EQ(client->getPort(), 554u);
  EXPECT_EQ(client->getReceivedBytes(), 0u);
  EXPECT_EQ(client->getSentBytes(), 0u);
  EXPECT_EQ(client->getId().kind, 10);
}

TEST(DataMessage, KeepsZeroBytesAndDerivedMessagesShareTheFlag) {
  // With the length given, both zero bytes survive; as a plain C string it would be cut to one
  // character.
  DataMessage message(std::string("a\0\0b", 4));
  EXPECT_EQ(message.size(), 4u);
  EXPECT_FALSE(message.attributes.endOfStream);
  EXPECT_FALSE(message.attributes.binary);
  EXPECT_EQ(message.attributes.time, 0u);
  ASSERT_TRUE(message.attributes.shared);
  EXPECT_FALSE(*message.attributes.shared);
  // Derived messages copy the pointer to the flag, not its value, so setting it through one shows
  // in its sibling and in the original.
  DataMessage framed = DataMessage::derivedFrom(message, "frame");
  DataMessage prefixed = DataMessage::derivedFrom(message, "prefix");
  *framed.attributes.shared = true;
  EXPECT_TRUE(*prefixed.attributes.shared);
  EXPECT_TRUE(*message.attributes.shared);
  EXPECT_TRUE(DataMessage("").empty());
  // Both temporaries live until the end of the expression, so a difference cannot be hidden by the
  // second reusing the first one's freed address.
  EXPECT_NE(DataMessage("x").attributes.shared, DataMessage("x").attributes.shared);
}

TEST(Payloads, WeakUserDataLetsTimersFireAfterTheirOwnerHasGone) {
  auto node = std::make_shared<RecordingNode>();
  // Holds the node weakly: a timer with this payload does not prolong the node's life and gets
  // null from lock() once it has gone.
  UserDataCommunicatorWeak payload(node);
  EXPECT_EQ(payload.communicator.lock(), node);
  node.reset();
  EXPECT_EQ(payload.communicator.lock(), nullptr);

  auto metadata = std::make_shared<EventMetadataCommunicator>(std::make_shared<RecordingNode>(6));
  // Listeners receive metadata as the base type and tell the kinds apart by a dynamic cast, so a
  // cast to the wrong kind must give null.
  std::shared_ptr<EventMetadata> base = metadata;
  EXPECT_NE(std::dynamic_pointer_cast<EventMetadataCommunicator>(base), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<MetadataError>(base), nullptr);
  EXPECT_STREQ(eventCodeName(EventCode::RenewStream), "RenewStream");
  // A code without a name gives a fixed text, not a null pointer.
  EXPECT_STREQ(eventCodeName(13), "Unknown");
}

// The place of the error is kept in separate fields, so what() can be shown without a source path
// in it.
TEST(RuntimeError, WhatIsTheMessageAlone) {
  RuntimeError error("bad input", "/src/rtp/interleavedMessage.cpp", 42);
  EXPECT_STREQ(error.what(), "bad input");
  EXPECT_EQ(error.file(), "/src/rtp/interleavedMessage.cpp");
  EXPECT_EQ(error.line(), 42);
}

}  // namespace
