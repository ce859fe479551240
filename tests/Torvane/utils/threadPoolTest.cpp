#include "utils/threadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Tasks that block until the test opens the gate, counting how many run at
// once, overall and per queue.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  int finished = 0;
  std::map<int, int> runningPerQueue, maxPerQueue;
  std::vector<int> order;

  ThreadPool::Task task(int queue, int tag) {
    return [this, queue, tag](const std::shared_ptr<ThreadPool::Limiter>&) {
      std::unique_lock<std::mutex> lock(m);
      ++running;
      order.push_back(tag);
      int& q = runningPerQueue[queue];
      ++q;
      if (q > maxPerQueue[queue]) maxPerQueue[queue] = q;
      cv.notify_all();
      cv.wait(lock, [this] { return open; });
      --running;
      --q;
      ++finished;
      cv.notify_all();
    };
  }
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, pred);
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST(ThreadPool, OneThreadRunsAQueueInSubmitOrder) {
  Gate gate;
  gate.open = true;
  ThreadPool pool(1, 0);
  for (int i = 0; i < 3; ++i) pool.submit(7, gate.task(7, i));
  ASSERT_TRUE(gate.waitFor([&] { return gate.finished == 3; }));
  EXPECT_EQ(gate.order, (std::vector<int>{0, 1, 2}));
}

TEST(ThreadPool, WorkersPerQueueAreCapped) {
  struct Case {
    unsigned threads;
    int queues;
    int cap;
  } cases[] = {{4, 1, 2}, {4, 2, 1}, {10, 2, 3}, {4, 3, 1}, {1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.queues) + " queues");
    Gate gate;
    // The cap follows the number of queues at the moment a worker chooses, so
    // hold all work back (budget used up) until every queue is there.
    ThreadPool pool(c.threads, 1);
    std::shared_ptr<ThreadPool::Limiter> hold;
    pool.submit(99, [&](const std::shared_ptr<ThreadPool::Limiter>& limiter) {
      limiter->add(1000000);
      std::lock_guard<std::mutex> lock(gate.m);
      hold = limiter;
      gate.cv.notify_all();
    });
    ASSERT_TRUE(gate.waitFor([&] { return hold != nullptr; }));
    for (int i = 0; i < 1000 && pool.metricsJson().find("\"id\":99") != std::string::npos; ++i)
      std::this_thread::sleep_for(2ms);
    for (int round = 0; round < 4; ++round)
      for (int q = 0; q < c.queues; ++q) pool.submit(q, gate.task(q, q));
    {
      std::lock_guard<std::mutex> lock(gate.m);
      hold.reset();
    }
    const int expected = c.cap * c.queues;
    ASSERT_TRUE(gate.waitFor([&] { return gate.running == expected; }));
    // Give the idle workers time to break the cap if they could.
    EXPECT_FALSE(gate.waitFor([&] { return gate.running > expected; }, 150ms));
    std::map<int, int> maxPerQueue;
    {
      // Once queues drain and leave the list the others' cap grows, so the
      // cap is read while every queue still has work.
      std::lock_guard<std::mutex> lock(gate.m);
      maxPerQueue = gate.maxPerQueue;
    }
    gate.release();
    ASSERT_TRUE(gate.waitFor([&] { return gate.finished == 4 * c.queues; }));
    for (int q = 0; q < c.queues; ++q) EXPECT_EQ(maxPerQueue[q], c.cap) << "queue " << q;
  }
}

TEST(ThreadPool, Metrics) {
  Gate gate;
  std::atomic<bool> counted{false};
  ThreadPool pool(1, 1);
  EXPECT_EQ(pool.metricsJson(), R"({"limiter_count":0,"queue_list":[]})");
  std::shared_ptr<ThreadPool::Limiter> kept;
  pool.submit(5, [&](const std::shared_ptr<ThreadPool::Limiter>& limiter) {
    limiter->add(4096);
    counted = true;
    gate.task(5, 0)(limiter);
  });
  pool.submit(5, gate.task(5, 1));
  pool.submit(5, gate.task(5, 2));
  ASSERT_TRUE(gate.waitFor([&] { return gate.running == 1; }));
  EXPECT_TRUE(counted);
  EXPECT_EQ(pool.metricsJson(),
            R"({"limiter_count":4096,"queue_list":[{"id":5,"queue_size":2,"in_thread_pool":1}]})");
  gate.release();
  ASSERT_TRUE(gate.waitFor([&] { return gate.finished == 3; }));
  // The queue leaves the list once its last task has finished.
  for (int i = 0; i < 1000 && pool.metricsJson() != R"({"limiter_count":0,"queue_list":[]})"; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.metricsJson(), R"({"limiter_count":0,"queue_list":[]})");
}

TEST(ThreadPool, HeldBytesStopNewWorkUntilReleased) {
  ThreadPool pool(2, 1);  // 1000000 bytes
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<ThreadPool::Limiter> kept;
  bool secondRan = false;
  pool.submit(1, [&](const std::shared_ptr<ThreadPool::Limiter>& limiter) {
    ASSERT_NE(limiter, nullptr);
    limiter->add(1500000);
    std::lock_guard<std::mutex> lock(m);
    kept = limiter;  // the read data outlives the task
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return kept != nullptr; }));
  }
  pool.submit(2, [&](const std::shared_ptr<ThreadPool::Limiter>&) {
    std::lock_guard<std::mutex> lock(m);
    secondRan = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    EXPECT_FALSE(cv.wait_for(lock, 200ms, [&] { return secondRan; }));
  }
  EXPECT_EQ(pool.heldBytes(), 1500000u);
  {
    std::lock_guard<std::mutex> lock(m);
    kept.reset();  // gives the bytes back and wakes a worker
  }
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return secondRan; }));
  EXPECT_EQ(pool.heldBytes(), 0u);
}

TEST(ThreadPool, WithoutBudgetTasksGetNoLimiter) {
  Gate gate;
  gate.open = true;
  std::atomic<int> nullLimiters{0};
  ThreadPool pool(2, 0);
  for (int i = 0; i < 4; ++i)
    pool.submit(i, [&](const std::shared_ptr<ThreadPool::Limiter>& limiter) {
      if (!limiter) ++nullLimiters;
      gate.task(0, 0)(limiter);
    });
  ASSERT_TRUE(gate.waitFor([&] { return gate.finished == 4; }));
  EXPECT_EQ(nullLimiters, 4);
  EXPECT_EQ(pool.heldBytes(), 0u);
}

// Fulfils a promise when the thread that holds it ends.
struct ThreadEndSignal {
  std::promise<void>* ended = nullptr;
  ~ThreadEndSignal() {
    if (ended) ended->set_value();
  }
};

TEST(ThreadPool, DestructionFinishesRunningTasksAndDropsWaitingOnes) {
  Gate gate;
  // Two workers and at most one of them per queue: one runs the gated task,
  // the other is left idle, and an idle worker ends only once destruction has
  // stopped the pool. The gate opens after that end, so the running task
  // cannot finish early enough for its worker to take the next one.
  std::promise<void> idleWorkerEnded;  // outlives the workers
  std::future<void> idleWorkerEnd = idleWorkerEnded.get_future();
  auto pool = std::make_unique<ThreadPool>(2, 0);
  bool idleWorkerMarked = false;  // under gate.m
  pool->submit(2, [&](const std::shared_ptr<ThreadPool::Limiter>&) {
    thread_local ThreadEndSignal signal;
    signal.ended = &idleWorkerEnded;
    // Returns once the other worker holds the gated task: this one then idles.
    gate.waitFor([&] { return gate.running == 1; });
    std::lock_guard<std::mutex> lock(gate.m);
    idleWorkerMarked = true;
    gate.cv.notify_all();
  });
  for (int i = 0; i < 3; ++i) pool->submit(1, gate.task(1, i));
  ASSERT_TRUE(gate.waitFor([&] { return gate.running == 1 && idleWorkerMarked; }));
  std::future_status stopped = std::future_status::timeout;
  std::thread opener([&] {
    stopped = idleWorkerEnd.wait_for(20s);
    gate.release();
  });
  pool.reset();  // waits for the running task
  opener.join();
  EXPECT_EQ(stopped, std::future_status::ready);
  EXPECT_EQ(gate.finished, 1);
  EXPECT_EQ(gate.order, (std::vector<int>{0}));
}

TEST(ThreadPool, ATaskMayReleaseTheLastOwnerOfItsPool) {
  // A reading source owns the pool and its task holds the source: when every
  // other owner has gone, the pool is destroyed on one of its own workers.
  std::promise<void> workerEnded;
  std::future<void> workerEnd = workerEnded.get_future();
  std::promise<void> released;
  std::promise<void> othersGone;
  std::shared_future<void> othersGoneFuture = othersGone.get_future().share();
  auto pool = std::make_shared<ThreadPool>(3, 10);
  auto owner = std::make_shared<std::shared_ptr<ThreadPool>>(pool);
  pool->submit(1, [owner, othersGoneFuture, &workerEnded, &released](
                      const std::shared_ptr<ThreadPool::Limiter>& limiter) {
    thread_local ThreadEndSignal signal;
    signal.ended = &workerEnded;
    limiter->add(5);
    othersGoneFuture.wait();
    owner->reset();  // the last reference: the destructor runs right here
    released.set_value();
  });
  owner.reset();
  pool.reset();
  othersGone.set_value();
  EXPECT_EQ(released.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(workerEnd.wait_for(20s), std::future_status::ready);
}

TEST(ThreadPool, LimiterMayOutliveThePool) {
  std::shared_ptr<ThreadPool::Limiter> kept;
  std::atomic<bool> done{false};
  {
    ThreadPool pool(1, 10);
    pool.submit(1, [&](const std::shared_ptr<ThreadPool::Limiter>& limiter) {
      limiter->add(10);
      kept = limiter;
      done = true;
    });
    while (!done) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(kept->ownBytes(), 10u);
  kept.reset();
}

// Many sources reading at once while the loop thread submits and asks for
// metrics: the shape ThreadSanitizer checks.
TEST(ThreadPool, ConcurrentLoad) {
  ThreadPool pool(4, 1);
  std::atomic<int> done{0};
  std::vector<std::shared_ptr<ThreadPool::Limiter>> keep;
  std::mutex keepMutex;
  constexpr int kTasks = 400;
  for (int i = 0; i < kTasks; ++i) {
    pool.submit(i % 5, [&, i](const std::shared_ptr<ThreadPool::Limiter>& limiter) {
      limiter->add(1000);
      if (i % 7 == 0) {
        std::lock_guard<std::mutex> lock(keepMutex);
        keep.push_back(limiter);
      }
      ++done;
    });
    if (i % 50 == 0) {
      EXPECT_FALSE(pool.metricsJson().empty());
    }
  }
  for (int i = 0; i < 2000 && done < kTasks; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done, kTasks);
  std::lock_guard<std::mutex> lock(keepMutex);
  // A task counts itself done before the pool drops its limiter: give the
  // workers time to let go of the last ones.
  for (int i = 0; i < 2000 && pool.heldBytes() != keep.size() * 1000u; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.heldBytes(), keep.size() * 1000u);
  keep.clear();
  EXPECT_EQ(pool.heldBytes(), 0u);
}

}  // namespace
