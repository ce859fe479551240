#include "utils/threadPool.h"

#include <system_error>

#include "utils/serverLogger.h"

namespace {
// Set on a worker whose task released the last owner of its pool: the pool is
// gone when the task returns, so that worker must leave without touching it.
thread_local bool tl_poolDestroyedUnderTask = false;
}  // namespace

ThreadPool::Limiter::Limiter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ThreadPool::Limiter::~Limiter() {
  // Under the mutex: a worker that just found the budget used up and is about
  // to wait cannot miss this wake-up.
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->heldBytes.fetch_sub(own_);
  shared_->wakeUp.notify_one();
}

void ThreadPool::Limiter::add(uint32_t bytes) {
  own_ += bytes;
  shared_->heldBytes.fetch_add(bytes);
}

ThreadPool::ThreadPool(uint32_t threadCount, uint32_t memoryLimitMb)
    : budget_(static_cast<uint64_t>(memoryLimitMb) * 1000000ULL),
      shared_(std::make_shared<Limiter::Shared>()),
      random_(std::random_device{}()) {
  threads_.reserve(threadCount);
  for (uint32_t i = 0; i < threadCount; ++i) {
    try {
      threads_.push_back(std::make_shared<std::thread>(&ThreadPool::workerLoop, this));
      workerCount_.fetch_add(1);
    } catch (const std::system_error& e) {
      // Fewer workers than asked still read files; none would hang every read.
      TV_LOG_ERROR("Thread pool - cannot start worker thread " + std::to_string(i + 1) + " of " +
                   std::to_string(threadCount) + ": " + e.what());
      break;
    }
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    stop_.store(true);
  }
  shared_->wakeUp.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (!t->joinable()) continue;
    if (t->get_id() == self) {
      // A task dropped the last reference (a source owning the pool, say):
      // joining here would wait on ourselves. That worker ends on its own.
      t->detach();
      tl_poolDestroyedUnderTask = true;
    } else {
      t->join();
    }
  }
  threads_.clear();
  std::lock_guard<std::mutex> lock(shared_->mutex);
  queues_.clear();  // waiting tasks are dropped unrun
}

uint32_t ThreadPool::heldBytes() const { return shared_->heldBytes.load(); }

void ThreadPool::submit(int32_t queueId, Task task) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    std::shared_ptr<QueueInfo> queue;
    for (auto& q : queues_)
      if (q->id == queueId) {
        queue = q;
        break;
      }
    if (!queue) {
      queue = std::make_shared<QueueInfo>();
      queue->id = queueId;
      queues_.push_back(queue);
    }
    queue->tasks.push_back(std::move(task));
  }
  shared_->wakeUp.notify_one();
}

ThreadPool::Task ThreadPool::takeTask(int32_t queueId) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  for (auto& q : queues_) {
    if (q->id != queueId) continue;
    if (q->tasks.empty()) return {};
    Task task = std::move(q->tasks.front());
    q->tasks.pop_front();
    ++q->inThreadPool;
    return task;
  }
  return {};
}

void ThreadPool::finishTask(int32_t queueId) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  for (auto it = queues_.begin(); it != queues_.end(); ++it) {
    if ((*it)->id != queueId) continue;
    if (--(*it)->inThreadPool <= 0 && (*it)->tasks.empty()) queues_.erase(it);
    break;
  }
  // A place came free in this queue, or the cap of the others grew.
  shared_->wakeUp.notify_one();
}

size_t ThreadPool::capPerQueue() const {
  const size_t n = queues_.empty() ? 1 : queues_.size();
  const size_t cap = static_cast<size_t>(workerCount_.load() * 0.7) / n;
  return cap < 1 ? 1 : cap;
}

std::shared_ptr<ThreadPool::QueueInfo> ThreadPool::chooseQueue() {
  if (queues_.empty() || (budget_ != 0 && budget_ <= shared_->heldBytes.load())) return nullptr;
  const size_t n = queues_.size();
  const size_t cap = capPerQueue();
  const size_t first = static_cast<size_t>(random_()) % n;
  for (size_t k = 0; k < n; ++k) {
    const auto& q = queues_[(first + k) % n];
    if (!q->tasks.empty() && static_cast<size_t>(q->inThreadPool) < cap) return q;
  }
  return nullptr;
}

void ThreadPool::workerLoop() {
  for (;;) {
    int32_t queueId = 0;
    Task task;
    {
      std::unique_lock<std::mutex> lock(shared_->mutex);
      std::shared_ptr<QueueInfo> queue;
      // Idle workers sleep until a submit, a finished task or a released
      // Limiter may have made work takeable; they never spin.
      shared_->wakeUp.wait(lock, [&] {
        if (stop_.load()) return true;
        queue = chooseQueue();
        return queue != nullptr;
      });
      if (stop_.load()) return;
      // Chosen and taken under one lock, so two workers cannot both take
      // the last free place of a queue.
      queueId = queue->id;
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
      ++queue->inThreadPool;
      // One wake-up may have freed room for several tasks: pass it on.
      if (chooseQueue()) shared_->wakeUp.notify_one();
    }
    {
      std::shared_ptr<Limiter> limiter;
      if (budget_ != 0) limiter = std::make_shared<Limiter>(shared_);
      task(limiter);
    }
    if (tl_poolDestroyedUnderTask) return;  // `this` is gone
    task = nullptr;  // captured state goes on the worker, before the count drops
    finishTask(queueId);
  }
}

std::string ThreadPool::metricsJson() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::string out = "{\"limiter_count\":" + std::to_string(shared_->heldBytes.load()) +
                    ",\"queue_list\":[";
  bool first = true;
  for (const auto& q : queues_) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":" + std::to_string(q->id) + ",\"queue_size\":" +
           std::to_string(q->tasks.size()) + ",\"in_thread_pool\":" +
           std::to_string(q->inThreadPool) + "}";
  }
  out += "]}";
  return out;
}
