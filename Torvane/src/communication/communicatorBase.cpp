#include "communication/communicatorBase.h"

#include <iterator>

namespace {

// Counts a walk over a table for as long as it runs, also when a handler throws.
template <typename Table>
class WalkScope {
 public:
  explicit WalkScope(Table& table) : table_(table) { ++table_.activeWalks; }
  ~WalkScope() { --table_.activeWalks; }
  WalkScope(const WalkScope&) = delete;
  WalkScope& operator=(const WalkScope&) = delete;

  // Steps past a dead entry, erasing it unless an enclosing walk may stand on it.
  template <typename It>
  It dropDead(It it) {
    if (table_.activeWalks == 1) return table_.entries.erase(it);
    return std::next(it);
  }

 private:
  Table& table_;
};

template <typename Table>
size_t countLive(const Table& table) {
  size_t n = 0;
  // No structured binding here: clang 14 cannot name one inside a requires-expression.
  for (const auto& item : table.entries) {
    const auto& entry = item.second;
    if constexpr (requires { entry.communicator; }) {
      if (!entry.communicator.expired()) ++n;
    } else {
      if (!entry.expired()) ++n;
    }
  }
  return n;
}

// Walks the sinks in ascending key order; `call` is made for each live sink
// whose flag (selected by `flag`) is set. The successor is computed after the
// call returns, so entries a handler adds behind the position are visited too.
template <typename Call>
void walkSinks(CommunicatorBase::SinkTable& table,
               bool CommunicatorBase::CommunicatorData::*flag, Call&& call) {
  WalkScope<CommunicatorBase::SinkTable> scope(table);
  for (auto it = table.entries.begin(); it != table.entries.end();) {
    std::shared_ptr<CommunicatorBase> sink = it->second.communicator.lock();
    if (!sink) {
      it = scope.dropDead(it);
      continue;
    }
    if (it->second.*flag) {
      // A handler may re-add this sink and replace the entry's payload: keep ours.
      std::shared_ptr<UserData> userData = it->second.userData;
      call(*sink, userData);
    }
    ++it;
  }
}

}  // namespace

CommunicatorBase::CommunicatorBase(int32_t kind)
    : id_{nextUniqueId(), kind},
      listeners_(std::make_shared<ListenerTable>()),
      sinks_(std::make_shared<SinkTable>()) {}

CommunicatorBase::~CommunicatorBase() = default;

void CommunicatorBase::addListener(const std::shared_ptr<EventListener>& listener) {
  if (!listener) return;
  listeners_->entries[linkKey(listener.get())] = listener;
}

void CommunicatorBase::setSource(const std::shared_ptr<CommunicatorBase>& source,
                                 std::shared_ptr<UserData> userData, bool dataEnabled,
                                 bool messagesEnabled) {
  source_.communicator = source;
  source_.userData = std::move(userData);
  source_.dataEnabled = dataEnabled;
  source_.messagesEnabled = messagesEnabled;
}

void CommunicatorBase::addSink(const std::shared_ptr<CommunicatorBase>& sink,
                               std::shared_ptr<UserData> userData, bool dataEnabled,
                               bool messagesEnabled) {
  if (!sink) return;
  CommunicatorData& link = sinks_->entries[linkKey(sink.get())];
  link.communicator = sink;
  link.userData = std::move(userData);
  link.dataEnabled = dataEnabled;
  link.messagesEnabled = messagesEnabled;
}

void CommunicatorBase::removeListener(const std::shared_ptr<EventListener>& listener) {
  if (!listener) return;
  auto it = listeners_->entries.find(linkKey(listener.get()));
  if (it != listeners_->entries.end()) it->second.reset();
}

void CommunicatorBase::resetSource() { source_.communicator.reset(); }

void CommunicatorBase::removeSink(const std::shared_ptr<CommunicatorBase>& sink) {
  if (!sink) return;
  auto it = sinks_->entries.find(linkKey(sink.get()));
  if (it != sinks_->entries.end()) it->second.communicator.reset();
}

void CommunicatorBase::onSourceData(const DataMessage&, const std::shared_ptr<UserData>&) {}
void CommunicatorBase::onSinkData(const DataMessage&, const std::shared_ptr<UserData>&) {}
void CommunicatorBase::onMessage(const InterleavedMessageContainer&,
                                 const std::shared_ptr<UserData>&) {}

void CommunicatorBase::sendToSource(const DataMessage& message) {
  std::shared_ptr<CommunicatorBase> source = source_.communicator.lock();
  if (!source) {
    source_.communicator.reset();
    return;
  }
  if (!source_.dataEnabled) return;
  std::shared_ptr<CommunicatorBase> self = weak_from_this().lock();
  std::shared_ptr<UserData> userData = source_.userData;
  source->onSinkData(message, userData);
}

void CommunicatorBase::sendDataToSinks(const DataMessage& message) {
  std::shared_ptr<CommunicatorBase> self = weak_from_this().lock();
  std::shared_ptr<SinkTable> table = sinks_;
  walkSinks(*table, &CommunicatorData::dataEnabled,
            [&](CommunicatorBase& sink, const std::shared_ptr<UserData>& userData) {
              sink.onSourceData(message, userData);
            });
}

void CommunicatorBase::sendMessageToSinks(const InterleavedMessageContainer& message) {
  std::shared_ptr<CommunicatorBase> self = weak_from_this().lock();
  std::shared_ptr<SinkTable> table = sinks_;
  walkSinks(*table, &CommunicatorData::messagesEnabled,
            [&](CommunicatorBase& sink, const std::shared_ptr<UserData>& userData) {
              sink.onMessage(message, userData);
            });
}

void CommunicatorBase::notifyListeners(uint32_t event, const std::string& text,
                                       const std::shared_ptr<EventMetadata>& data) {
  std::shared_ptr<CommunicatorBase> self = weak_from_this().lock();
  // Listeners get the id by reference: a copy stays valid even when this node
  // is not shared-owned and a listener releases it.
  const CommunicatorId source = id_;
  std::shared_ptr<ListenerTable> table = listeners_;
  WalkScope<ListenerTable> scope(*table);
  for (auto it = table->entries.begin(); it != table->entries.end();) {
    std::shared_ptr<EventListener> listener = it->second.lock();
    if (!listener) {
      it = scope.dropDead(it);
      continue;
    }
    listener->onEvent(source, event, text, data);
    ++it;
  }
}

size_t CommunicatorBase::getSinkCount() const { return countLive(*sinks_); }

size_t CommunicatorBase::getListenerCount() const { return countLive(*listeners_); }
