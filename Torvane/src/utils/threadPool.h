#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Worker threads for the recording-file reads, the only work of the media
// server that leaves the loop thread. Tasks arrive in numbered queues (one per
// reading source); each queue is served by at most max(1, floor(0.7 * threads)
// / queues) workers at a time, and no new task is taken while the bytes held
// by live Limiters reach the memory budget.
class ThreadPool {
 public:
  // A task's account of the read data it keeps. Add bytes as they are read;
  // they are given back (and a waiting worker woken) when the last reference
  // goes. Safe to outlive the pool.
  class Limiter {
   public:
    struct Shared;
    explicit Limiter(std::shared_ptr<Shared> shared);
    ~Limiter();
    Limiter(const Limiter&) = delete;
    Limiter& operator=(const Limiter&) = delete;

    void add(uint32_t bytes);
    uint32_t ownBytes() const { return own_; }

   private:
    std::shared_ptr<Shared> shared_;
    uint32_t own_ = 0;
  };

  // Runs on a worker; the Limiter is empty when the pool has no budget.
  // Must not throw, must hold its submitter weakly and must end in bounded time.
  using Task = std::function<void(const std::shared_ptr<Limiter>&)>;

  struct QueueInfo {
    int32_t id = 0;
    int32_t inThreadPool = 0;  // taken by a worker, not yet finished
    std::deque<Task> tasks;    // waiting, oldest first
  };

  ThreadPool(uint32_t threadCount, uint32_t memoryLimitMb);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Loop thread: queues the task and wakes one worker.
  void submit(int32_t queueId, Task task);

  // {"limiter_count":<held bytes>,"queue_list":[{"id":..,"queue_size":..,"in_thread_pool":..}]}
  std::string metricsJson();

  // Workers that could be started (fewer than asked when the system refused).
  size_t threadCount() const { return workerCount_.load(); }
  uint64_t memoryBudget() const { return budget_; }
  uint32_t heldBytes() const;

  // Worker steps, public for tests.
  Task takeTask(int32_t queueId);
  void finishTask(int32_t queueId);

 private:
  void workerLoop();
  // Under the mutex: the queue a worker should serve next, or none.
  std::shared_ptr<QueueInfo> chooseQueue();
  size_t capPerQueue() const;

  const uint64_t budget_;  // bytes; 0: unlimited
  std::atomic<bool> stop_{false};
  std::atomic<size_t> workerCount_{0};
  std::vector<std::shared_ptr<std::thread>> threads_;
  // The mutex, wake-up and held-byte counter, shared with every Limiter.
  std::shared_ptr<Limiter::Shared> shared_;
  std::vector<std::shared_ptr<QueueInfo>> queues_;
  std::minstd_rand random_;  // start of the search for work; under the mutex
};

struct ThreadPool::Limiter::Shared {
  std::mutex mutex;
  std::condition_variable wakeUp;
  std::atomic<uint32_t> heldBytes{0};
};
