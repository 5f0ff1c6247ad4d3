/*
 * Keeps a list of threads for each watch and runs one background thread that breaks their blocked
 * calls when the owner's callback says so. Threads enter a list through a scope or Adopt, and a
 * thread-local pointer leads each back to its own record. One process-wide lock guards the lists
 * and flags. The owner's callback runs with that lock held, so it must not call Wake or
 * StopWrites, which would deadlock.
 */
#include "IOWatch.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace quillon {
inline namespace IOWatch {

struct TIOWatch::TThread {
  std::atomic<TIOWatch *> Watch{nullptr};  // written under the global lock
  // Taken at construction, so a record must be created on the thread it stands for.
  pid_t Tid = CurrentThreadId();
  bool Adopted = false;
  std::atomic<bool> WriteBroken{false};
  TThread *Prev = nullptr, *Next = nullptr;
};

namespace {

// One lock for every watch's thread list: threads come and go rarely, and a
// thread may move between watches.
std::mutex &GlobalLock() {
  static std::mutex lock;
  return lock;
}

// The record the calling thread is watched by (a scope's or its adopted one).
thread_local TIOWatch::TThread *tl_thread = nullptr;

constexpr int64_t kFirstRetryUs = 1000;
constexpr int64_t kLastRetryUs = 100000;

}  // namespace

// An adopted thread's record, let go when the thread ends.
struct TAdoptedThread {
  // The type stays outside the unnamed namespace so that the friend declaration in TIOWatch names
  // it and lets it call Remove.
  TIOWatch::TThread Rec;
  ~TAdoptedThread() {
    std::lock_guard<std::mutex> lk(GlobalLock());
    if (TIOWatch *w = Rec.Watch.load()) w->Remove(&Rec);
    if (tl_thread == &Rec) tl_thread = nullptr;
  }
};

namespace {
thread_local std::unique_ptr<TAdoptedThread> tl_adopted;
}  // namespace

TIOWatch::TIOWatch(TDueFunc ADue, void *AOwner) : FDue(ADue), FOwner(AOwner) {}

TIOWatch::~TIOWatch() {
  {
    std::lock_guard<std::mutex> lk(GlobalLock());
    FQuit = true;
    while (FThreads) Remove(FThreads);
  }
  FCond.notify_all();
  // Joined after the lock is released, because Run needs the lock to see FQuit and return.
  if (FThread.joinable()) FThread.join();
}

void TIOWatch::Add(TThread *AThread) {
  AThread->Watch.store(this);
  AThread->Prev = nullptr;
  AThread->Next = FThreads;
  if (FThreads) FThreads->Prev = AThread;
  FThreads = AThread;
  // The new thread blocks on the lock in Run until the caller of Add releases it.
  if (!FThread.joinable() && !FQuit) {
    try {
      FThread = std::thread([this] { Run(); });
    } catch (const std::system_error &) {
      // No watch: blocked calls end as they did without one.
    }
  }
}

void TIOWatch::Remove(TThread *AThread) {
  if (AThread->Prev)
    AThread->Prev->Next = AThread->Next;
  else
    FThreads = AThread->Next;
  if (AThread->Next) AThread->Next->Prev = AThread->Prev;
  AThread->Prev = AThread->Next = nullptr;
  AThread->Watch.store(nullptr);
  // An adopted record can be linked again later, so an old mark must not carry over.
  AThread->WriteBroken.store(false);
}

void TIOWatch::Wake() {
  {
    std::lock_guard<std::mutex> lk(GlobalLock());
    FWoken = true;
  }
  FCond.notify_all();
}

void TIOWatch::StopWrites() {
  {
    std::lock_guard<std::mutex> lk(GlobalLock());
    // Only marks the threads; Run does the breaking once woken. A thread not waiting in a write
    // now stays unmarked.
    for (TThread *t = FThreads; t; t = t->Next) {
      const TBlockedCallInfo info = ThreadBlockedCall(t->Tid);
      if ((info.Kind == bcWrite || info.Kind == bcUnknown) && !info.RegularFile) t->WriteBroken.store(true);
    }
    FWoken = true;
  }
  FCond.notify_all();
}

bool TIOWatch::TakeWriteBreak() {
  TThread *t = tl_thread;
  return t && t->Watch.load(std::memory_order_relaxed) == this && t->WriteBroken.exchange(false);
}

void TIOWatch::Adopt() {
  TThread *t = tl_thread;
  // Interrupt callbacks come often, so a thread already watched here leaves without taking the
  // lock.
  if (t && t->Watch.load(std::memory_order_relaxed) == this) return;
  if (t && !t->Adopted) return;  // within another watch's scope
  try {
    if (!tl_adopted) {
      tl_adopted = std::make_unique<TAdoptedThread>();
      tl_adopted->Rec.Adopted = true;
    }
  } catch (const std::bad_alloc &) {
    return;
  }
  std::lock_guard<std::mutex> lk(GlobalLock());
  TThread *rec = &tl_adopted->Rec;
  // A record has one pair of links and can be in only one list.
  if (rec->Watch.load() || FQuit) return;  // another watch's, or this one ends
  Add(rec);
  tl_thread = rec;
}

void TIOWatch::ReleaseAdopted() {
  std::lock_guard<std::mutex> lk(GlobalLock());
  for (TThread *t = FThreads, *next; t; t = next) {
    // Remove clears the links, so the next record is fetched first.
    next = t->Next;
    if (t->Adopted) Remove(t);
  }
}

TIOWatch::TThreadScope::TThreadScope(TIOWatch &AWatch) {
  std::lock_guard<std::mutex> lk(GlobalLock());
  if (tl_thread && tl_thread->Watch.load() == &AWatch && !tl_thread->Adopted) return;
  FOuter = tl_thread;
  // The scope's record takes over from the adopted one, which ReleaseAdopted could drop midway. It
  // is not linked again afterwards; a later Adopt does that.
  if (FOuter && FOuter->Adopted && FOuter->Watch.load()) FOuter->Watch.load()->Remove(FOuter);
  FThread = new TThread;
  AWatch.Add(FThread);
  tl_thread = FThread;
}

TIOWatch::TThreadScope::~TThreadScope() {
  if (!FThread) return;
  {
    std::lock_guard<std::mutex> lk(GlobalLock());
    // Null when the watch was destroyed before the scope ended.
    if (TIOWatch *w = FThread->Watch.load()) w->Remove(FThread);
    tl_thread = FOuter;
  }
  delete FThread;
}

void TIOWatch::Run() {
  std::unique_lock<std::mutex> lk(GlobalLock());
  int64_t retry = kFirstRetryUs;
  while (!FQuit) {
    // The lock is held from here until the wait, so no wake-up can be lost in between.
    FWoken = false;
    const TDue due = FDue(FOwner);
    bool broke = false;
    for (TThread *t = FThreads; t; t = t->Next) {
      const bool write_broken = t->WriteBroken.load();
      if (!due.Read && !due.Write && !write_broken) continue;
      const TBlockedCallInfo info = ThreadBlockedCall(t->Tid);
      if (info.RegularFile) continue;
      bool hit = false;
      switch (info.Kind) {
        case bcRead:
          hit = due.Read;
          break;
        case bcWrite:
          hit = due.Write || write_broken;
          break;
        case bcUnknown:
          hit = due.Read || due.Write || write_broken;
          break;
        case bcNone:
          break;
      }
      if (hit && BreakBlockedCall(t->Tid)) broke = true;
    }
    // A call broken just before it entered the kernel waits again: look
    // again soon, then less often.
    int64_t wait = due.WaitUs;
    if (broke) {
      // The retry can only shorten the owner's wait: with 500000 asked, the first pass waits 1000.
      // Repeated breaks double it up to 64000, then 100000.
      wait = wait < 0 ? retry : std::min(wait, retry);
      retry = std::min(retry * 2, kLastRetryUs);
    } else {
      retry = kFirstRetryUs;
    }
    const auto woken = [this] { return FQuit || FWoken; };
    if (wait < 0)
      FCond.wait(lk, woken);
    else
      FCond.wait_for(lk, std::chrono::microseconds(wait), woken);
  }
}

}  // namespace IOWatch
}  // namespace quillon
