#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "communication/communicatorId.h"
#include "communication/eventListener.h"
#include "communication/eventMetadata.h"
#include "communication/userData.h"

class DataMessage;
struct InterleavedMessageContainer;

// A node of the media graph: one upstream link (its source), any number of
// downstream links (its sinks) and any number of event listeners. Every link
// holds a weak reference, so the graph never keeps a node alive; nodes are
// owned by registries and stream connections and must be created with
// std::make_shared (links need weak references).
//
// Traffic: data (DataMessage) goes to the sinks (sendDataToSinks ->
// onSourceData) and back to the source (sendToSource -> onSinkData); media
// (InterleavedMessageContainer) goes only downstream (sendMessageToSinks ->
// onMessage); events go to the listeners (notifyListeners -> onEvent).
//
// The node is its own shared-from-this base: subclasses must not derive from
// std::enable_shared_from_this again (that would make both bases ambiguous);
// they use sharedSelf<T>() / weakSelf<T>() instead.
//
// Loop thread only; nothing is locked.
class CommunicatorBase : public std::enable_shared_from_this<CommunicatorBase> {
 public:
  // One link.
  struct CommunicatorData {
    std::weak_ptr<CommunicatorBase> communicator;  // the node at the other end
    std::shared_ptr<UserData> userData;            // handed to the other end with every call
    bool dataEnabled = true;                       // data may pass over this link
    bool messagesEnabled = true;                   // media may pass over this link
  };

  // A map of links keyed by the address of the node at the other end. Walks go
  // over the live map (handlers may add and unlink entries while it runs);
  // dead entries (empty or expired reference) are skipped and erased by the
  // outermost walk only, so a nested walk never invalidates the position of
  // the walk it runs inside.
  template <typename Entry>
  struct LinkTable {
    std::map<uint64_t, Entry> entries;
    unsigned activeWalks = 0;
  };
  using SinkTable = LinkTable<CommunicatorData>;
  using ListenerTable = LinkTable<std::weak_ptr<EventListener>>;

  explicit CommunicatorBase(int32_t kind);
  // Releases both maps and the upstream link; tells nobody. A node whose end
  // others must learn of sends an event itself before it releases itself.
  virtual ~CommunicatorBase();

  CommunicatorBase(const CommunicatorBase&) = delete;
  CommunicatorBase& operator=(const CommunicatorBase&) = delete;

  const CommunicatorId& getId() const { return id_; }

  // A second call for the same listener only refreshes its entry.
  virtual void addListener(const std::shared_ptr<EventListener>& listener);
  // Replaces the whole upstream link. With dataEnabled false sendToSource sends
  // nothing; messagesEnabled is kept but never consulted (media never goes up).
  virtual void setSource(const std::shared_ptr<CommunicatorBase>& source,
                         std::shared_ptr<UserData> userData = {}, bool dataEnabled = true,
                         bool messagesEnabled = true);
  // Finds or creates the sink's entry and overwrites all four fields.
  virtual void addSink(const std::shared_ptr<CommunicatorBase>& sink,
                       std::shared_ptr<UserData> userData = {}, bool dataEnabled = true,
                       bool messagesEnabled = true);
  // Empties the entry's reference; the entry goes at the next pass. Unknown: ignored.
  virtual void removeListener(const std::shared_ptr<EventListener>& listener);
  // Empties the upstream reference; its userData stays until the next setSource.
  virtual void resetSource();
  // Empties the entry's reference; its userData goes when the next pass erases it.
  virtual void removeSink(const std::shared_ptr<CommunicatorBase>& sink);
  // Data from this node's source, with the payload the source stored for the link.
  virtual void onSourceData(const DataMessage& message, const std::shared_ptr<UserData>& userData);
  // Data from a sink, with the payload stored on the sink's side in its upstream link.
  virtual void onSinkData(const DataMessage& message, const std::shared_ptr<UserData>& userData);
  // Media from this node's source, with the payload the source stored for the link.
  virtual void onMessage(const InterleavedMessageContainer& message,
                         const std::shared_ptr<UserData>& userData);

  // Sends over a missing or expired link do nothing; sendToSource also clears
  // the upstream reference then. Messages are passed by reference, never copied.
  // Each walk holds a strong reference to this node (when it is shared-owned)
  // and to the node it is calling, so a handler may release either.
  void sendToSource(const DataMessage& message);
  void sendDataToSinks(const DataMessage& message);
  void sendMessageToSinks(const InterleavedMessageContainer& message);
  void notifyListeners(uint32_t event, const std::string& text,
                       const std::shared_ptr<EventMetadata>& data = {});

  // Live links only (expired and removed entries do not count).
  size_t getSinkCount() const;
  size_t getListenerCount() const;
  bool hasListeners() const { return getListenerCount() != 0; }
  // The current source, empty when none is set or it has gone.
  std::shared_ptr<CommunicatorBase> getSource() const { return source_.communicator.lock(); }

  // Shared and weak references to this node as its own class. Empty / expired
  // while the node is not owned by a shared pointer (during construction).
  template <typename T = CommunicatorBase>
  std::shared_ptr<T> sharedSelf() {
    return std::static_pointer_cast<T>(weak_from_this().lock());
  }
  template <typename T = CommunicatorBase>
  std::weak_ptr<T> weakSelf() {
    return sharedSelf<T>();
  }

  // The key under which a node or listener is stored: its address as an integer.
  static uint64_t linkKey(const void* object) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object));
  }

 protected:
  // For the few subclasses that change a link's flags after creation (an RTSP
  // push clears messagesEnabled on its transport, the first sink entry).
  SinkTable& sinkTable() { return *sinks_; }
  CommunicatorData& sourceLink() { return source_; }

 private:
  CommunicatorId id_;
  std::shared_ptr<ListenerTable> listeners_;
  CommunicatorData source_;
  std::shared_ptr<SinkTable> sinks_;
};
