// The thread queue: finish bits, end-of-stream order, wake-ups and order per
// stream under load.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "AVCodecStubs.h"
#include "AVUtilStubs.h"
#include "FFmpegHeader.h"
#include "AVHeaders.h"
#include "QueueTestEnv.h"
#include "ThreadQueue.h"

namespace {

namespace q = quillon;

// Exercises a queue that carries packets of several numbered streams from senders to one receiver,
// checking both return codes and the queue's own finished values and pool count. Each test builds
// its queue with Make, then sends and receives packets that mostly come from Packet and Empty. The
// fixture keeps ownership of those packet structs, because a send takes only their content.
// TearDown frees the queue and then the packets, so threads using either must be joined before a
// test ends. The threaded tests hand each thread a struct, and the stress tests drain the queue to
// its final end before joining.
class ThreadQueueTest : public qtest::AVLibsTest {
 protected:
  void TearDown() override {
    q::tq_free(&tq_);
    EXPECT_EQ(tq_, nullptr);
    // The reference lets av_packet_free null the stored pointer itself. Packets blanked by a send
    // are freed here too, since their struct never left the fixture.
    for (AVPacket *&p : pkts_)
      q::av_packet_free(&p);
    qtest::AVLibsTest::TearDown();
  }

  // Returns void because the ASSERT macros leave a function with a plain return. `size` is the
  // number of packets the FIFO holds across all streams together, not per stream.
  void Make(uint32_t nb_streams, size_t size) {
    q::TObjPool *pool = q::objpool_alloc_packets();
    ASSERT_NE(pool, nullptr);
    tq_ = q::tq_alloc(nb_streams, size, pool, q::pkt_move);
    ASSERT_NE(tq_, nullptr);
  }

  // A packet with a 16-byte payload whose first byte and pts are `seq`.
  AVPacket *Packet(int64_t seq) {
    AVPacket *p = q::av_packet_alloc();
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(q::av_new_packet(p, 16), 0);
    // Only the low 8 bits fit, so the byte equals `seq` just for values below 256.
    p->data[0] = static_cast<uint8_t>(seq);
    p->pts = seq;
    pkts_.push_back(p);
    return p;
  }

  // On a failure amid a stress run: ends every stream from the receiving
  // side, so that the producers stop and can be joined.
  void FinishAll() {
    for (unsigned i = 0; i < tq_->nb_streams; i++)
      q::tq_receive_finish(tq_, i);
  }

  // A blank packet to receive into. It is recorded like the others, so TearDown also releases
  // whatever content was moved into it.
  AVPacket *Empty() {
    AVPacket *p = q::av_packet_alloc();
    pkts_.push_back(p);
    return p;
  }

  q::TThreadQueue *tq_ = nullptr;
  std::vector<AVPacket *> pkts_;
};

TEST_F(ThreadQueueTest, SendAndReceiveMoveTheContent) {
  Make(2, 4);
  AVPacket *in = Packet(5);
  // Saved before the send blanks the packet. Finding the same address on the receiving side proves
  // that the buffer was handed over.
  const uint8_t *payload = in->data;
  ASSERT_EQ(q::tq_send(tq_, 1, in), 0);
  EXPECT_EQ(in->data, nullptr) << "the sender's packet is left blank";
  EXPECT_EQ(in->buf, nullptr);

  AVPacket *out = Empty();
  // 99 is no stream of this queue, so a 1 afterwards must have been written by tq_receive.
  int idx = 99;
  ASSERT_EQ(q::tq_receive(tq_, &idx, out), 0);
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(out->data, payload) << "moved, not copied";
  EXPECT_EQ(out->pts, 5);
  EXPECT_EQ(tq_->obj_pool->pool_count, 1) << "the holder went back to the pool";
}

TEST_F(ThreadQueueTest, FinishBitsFromEitherSide) {
  Make(3, 2);
  q::tq_send_finish(tq_, 0);
  q::tq_receive_finish(tq_, 1);
  q::tq_send_finish(tq_, 2);
  q::tq_receive_finish(tq_, 2);
  // The sender's finish sets bit 1 and the receiver's sets bit 2, so stream 2, ended from both
  // sides, holds 1 + 2 = 3.
  EXPECT_EQ(tq_->finished[0], 1);
  EXPECT_EQ(tq_->finished[1], 2);
  EXPECT_EQ(tq_->finished[2], 3);
  EXPECT_EQ(q::tq_send(tq_, 0, Packet(1)), AVERROR(EINVAL)) << "the sender had finished";
}

TEST_F(ThreadQueueTest, SendAfterReceiverFinishedGivesEofThenEinvalEvenWhenFull) {
  Make(2, 2);
  ASSERT_EQ(q::tq_send(tq_, 0, Packet(1)), 0);
  ASSERT_EQ(q::tq_send(tq_, 1, Packet(2)), 0);  // the FIFO is full now
  // This marks stream 0 as unwanted but leaves its packet in the FIFO, so the queue is still full
  // for the send below.
  q::tq_receive_finish(tq_, 0);

  AVPacket *p = Packet(3);
  EXPECT_EQ(q::tq_send(tq_, 0, p), AVERROR_EOF);  // must not block on the full FIFO
  EXPECT_EQ(p->pts, 3) << "the data is not taken";
  EXPECT_NE(p->data, nullptr);
  // The refused send also set the sender's bit, turning 2 into 3. That is why the next send gets
  // EINVAL, just as after tq_send_finish.
  EXPECT_EQ(tq_->finished[0], 3);
  EXPECT_EQ(q::tq_send(tq_, 0, p), AVERROR(EINVAL));

  // The finished stream's entry is discarded when it comes up.
  AVPacket *out = Empty();
  int idx;
  // Stream 0's packet was queued first, so this one call has to skip it and go on to the packet of
  // stream 1.
  ASSERT_EQ(q::tq_receive(tq_, &idx, out), 0);
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(out->pts, 2);
  // Both holders are back: one from the discarded entry and one from the delivered packet.
  EXPECT_EQ(tq_->obj_pool->pool_count, 2);
}

TEST_F(ThreadQueueTest, EndOfStreamIsReportedOncePerStreamThenForAll) {
  Make(2, 4);
  // Stream 1 is sent to and finished before stream 0, so the expected rows can tell arrival order
  // (1, 0) from the index order in which the ends are reported (0, 1).
  ASSERT_EQ(q::tq_send(tq_, 1, Packet(10)), 0);
  ASSERT_EQ(q::tq_send(tq_, 0, Packet(11)), 0);
  q::tq_send_finish(tq_, 1);
  q::tq_send_finish(tq_, 0);

  struct Expect {
    int ret, idx;
    int64_t pts;
  };
  // The pts of -1 in the end rows is a filler, as pts is compared only where `ret` is 0. The last
  // row repeats the final result to show that it stays the same on further calls.
  const Expect expected[] = {
      {0, 1, 10}, {0, 0, 11},  // queued items first, in order
      {AVERROR_EOF, 0, -1}, {AVERROR_EOF, 1, -1}, {AVERROR_EOF, -1, -1}, {AVERROR_EOF, -1, -1},
  };
  for (const Expect &e : expected) {
    AVPacket *out = Empty();
    int idx = 42;
    EXPECT_EQ(q::tq_receive(tq_, &idx, out), e.ret);
    EXPECT_EQ(idx, e.idx);
    if (e.ret == 0) {
      EXPECT_EQ(out->pts, e.pts);
    }
  }
}

TEST_F(ThreadQueueTest, StreamFinishedOnlyByTheReceiverCountsAsEnded) {
  Make(2, 4);
  // The receiver ended stream 0 itself, so it gets no end report for it: the first call names
  // stream 1 and the next one already gives -1.
  q::tq_receive_finish(tq_, 0);
  q::tq_send_finish(tq_, 1);
  int idx;
  EXPECT_EQ(q::tq_receive(tq_, &idx, Empty()), AVERROR_EOF);
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(q::tq_receive(tq_, &idx, Empty()), AVERROR_EOF);
  EXPECT_EQ(idx, -1);
}

// The other side runs on a thread of our own layer; these wait until it is
// blocked in the queue (there is no way to see that, so give it time).
struct Call {
  q::TThreadQueue *tq;
  AVPacket *pkt;
  // Neither -2 nor the 1 in `ret` is a result these tests expect, so a call that never filled them
  // in would fail the checks.
  int idx = -2;
  int ret = 1;
};

TEST_F(ThreadQueueTest, BlockedReceiverWakesWhenTheSenderFinishes) {
  Make(2, 8);
  Call c{tq_, Empty()};
  q::pthread_t t;
  ASSERT_EQ(q::pthread_create(&t, nullptr,
                              [](void *arg) {
                                auto *call = static_cast<Call *>(arg);
                                call->ret = q::tq_receive(call->tq, &call->idx, call->pkt);
                                return 0;
                              },
                              &c),
            0);
  // The sleep only makes it likely that the receiver is already blocked. If it is late, it finds
  // the stream finished and returns the same result, so timing cannot fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  q::tq_send_finish(tq_, 1);
  ASSERT_EQ(q::pthread_join(t, nullptr), 0);
  // Stream 0 is still open here, so this must be the end of stream 1 alone and not the final one
  // with index -1.
  EXPECT_EQ(c.ret, AVERROR_EOF);
  EXPECT_EQ(c.idx, 1);
}

TEST_F(ThreadQueueTest, SenderBlockedOnAFullQueueWakesWhenTheReceiverFinishes) {
  Make(1, 1);
  // With room for a single packet, this one fills the queue and makes the thread's send wait.
  ASSERT_EQ(q::tq_send(tq_, 0, Packet(1)), 0);
  Call c{tq_, Packet(2)};
  q::pthread_t t;
  ASSERT_EQ(q::pthread_create(&t, nullptr,
                              [](void *arg) {
                                auto *call = static_cast<Call *>(arg);
                                call->ret = q::tq_send(call->tq, 0, call->pkt);
                                return 0;
                              },
                              &c),
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  q::tq_receive_finish(tq_, 0);
  ASSERT_EQ(q::pthread_join(t, nullptr), 0);
  EXPECT_EQ(c.ret, AVERROR_EOF);
  // The refused packet keeps its content, so it still belongs to the caller.
  EXPECT_EQ(c.pkt->pts, 2);
}

// Several producers, one stream each, through a small queue: every stream
// arrives complete and in order, and ends exactly once.
TEST_F(ThreadQueueTest, StressKeepsOrderPerStream) {
  constexpr int kStreams = 4;
  constexpr int64_t kPerStream = 20000;
  Make(kStreams, 8);

  struct Producer {
    q::TThreadQueue *tq;
    unsigned stream;
    q::pthread_t thread;
  } producers[kStreams];

  for (unsigned s = 0; s < kStreams; s++) {
    producers[s].tq = tq_;
    producers[s].stream = s;
    ASSERT_EQ(q::pthread_create(&producers[s].thread, nullptr,
                                [](void *arg) {
                                  auto *pr = static_cast<Producer *>(arg);
                                  AVPacket *p = q::av_packet_alloc();
                                  int ret = 0;
                                  for (int64_t i = 0; i < kPerStream && ret == 0; i++) {
                                    // A successful send leaves `p` blank, so one struct serves the
                                    // whole loop. The fields are set after this call because it
                                    // resets them to defaults.
                                    ret = q::av_new_packet(p, 8);
                                    if (ret < 0)
                                      break;
                                    p->pts = i;
                                    p->stream_index = static_cast<int>(pr->stream);
                                    ret = q::tq_send(pr->tq, pr->stream, p);
                                  }
                                  // Runs after a failure as well. Without it the receiver would
                                  // wait for this stream's end forever and never reach the join.
                                  q::tq_send_finish(pr->tq, pr->stream);
                                  q::av_packet_free(&p);
                                  return ret;
                                },
                                &producers[s]),
              0);
  }

  // The pts expected next on each stream, which is also the number of packets received from it so
  // far.
  int64_t next[kStreams] = {};
  int eofs[kStreams] = {};
  AVPacket *out = q::av_packet_alloc();
  int idx;
  int ret;
  int64_t received = 0;
  while (true) {
    ret = q::tq_receive(tq_, &idx, out);
    // Tested before the range check below, which would otherwise take the final index of -1 for an
    // error.
    if (ret == AVERROR_EOF && idx == -1)
      break;
    if (idx < 0 || idx >= kStreams) {
      ADD_FAILURE() << "stream index " << idx;
      // The loop goes on after a failure, so the queue is drained until the final end and the
      // producers can be joined.
      FinishAll();
      continue;
    }
    if (ret == AVERROR_EOF) {
      eofs[idx]++;
      EXPECT_EQ(next[idx], kPerStream) << "stream " << idx << " ended early";
      continue;
    }
    if (ret != 0 || out->stream_index != idx || out->pts != next[idx]) {
      ADD_FAILURE() << "stream " << idx << ": result " << ret << ", pts " << out->pts << " for "
                    << next[idx];
      FinishAll();
      continue;
    }
    next[idx]++;
    received++;
    q::av_packet_unref(out);
  }
  q::av_packet_free(&out);

  for (auto &pr : producers) {
    void *r = nullptr;
    ASSERT_EQ(q::pthread_join(pr.thread, &r), 0);
    // The thread's return value comes back through the pointer, and 0 means that each of its sends
    // was accepted.
    EXPECT_EQ(reinterpret_cast<intptr_t>(r), 0);
  }
  EXPECT_EQ(received, kStreams * kPerStream);
  for (int e : eofs)
    EXPECT_EQ(e, 1);
  // 80000 packets went through, but the holders are reused, so the pool stays small.
  EXPECT_LE(tq_->obj_pool->pool_count, 32);
}

// A receiver that stops wanting one stream halfway: that producer sees
// AVERROR_EOF and stops, the others finish normally.
TEST_F(ThreadQueueTest, StressReceiverFinishingOneStream) {
  constexpr int64_t kPerStream = 5000;
  Make(2, 4);

  struct Producer {
    q::TThreadQueue *tq;
    unsigned stream;
    int64_t sent = 0;
    q::pthread_t thread;
  } producers[2];

  for (unsigned s = 0; s < 2; s++) {
    producers[s].tq = tq_;
    producers[s].stream = s;
    ASSERT_EQ(q::pthread_create(&producers[s].thread, nullptr,
                                [](void *arg) {
                                  auto *pr = static_cast<Producer *>(arg);
                                  AVPacket *p = q::av_packet_alloc();
                                  int ret = 0;
                                  for (int64_t i = 0; i < kPerStream; i++) {
                                    // These packets carry no payload, only a pts, which must be
                                    // set again each time because the send blanks it.
                                    p->pts = i;
                                    ret = q::tq_send(pr->tq, pr->stream, p);
                                    if (ret < 0)
                                      break;
                                    pr->sent++;
                                  }
                                  q::tq_send_finish(pr->tq, pr->stream);
                                  q::av_packet_free(&p);
                                  return ret;
                                },
                                &producers[s]),
              0);
  }

  AVPacket *out = q::av_packet_alloc();
  int64_t next[2] = {};
  int idx, ret;
  // An end with a valid index closes just one stream and is skipped. Only an end with index -1
  // stops the loop.
  while ((ret = q::tq_receive(tq_, &idx, out)) != AVERROR_EOF || idx != -1) {
    if (ret == AVERROR_EOF)
      continue;
    if (ret != 0 || out->pts != next[idx]) {
      ADD_FAILURE() << "stream " << idx << ": result " << ret << ", pts " << out->pts << " for "
                    << next[idx];
      FinishAll();
      continue;
    }
    // At the 100th packet, pts 99, stream 0 is finished from this side. What is still queued for
    // it gets discarded, so next[0] must stay at 100.
    if (++next[idx] == 100 && idx == 0)
      q::tq_receive_finish(tq_, 0);
    EXPECT_LE(next[0], 100) << "nothing of stream 0 after it was finished";
  }
  q::av_packet_free(&out);

  void *r0 = nullptr, *r1 = nullptr;
  ASSERT_EQ(q::pthread_join(producers[0].thread, &r0), 0);
  ASSERT_EQ(q::pthread_join(producers[1].thread, &r1), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(r0), AVERROR_EOF);
  EXPECT_LT(producers[0].sent, kPerStream);
  EXPECT_EQ(reinterpret_cast<intptr_t>(r1), 0);
  EXPECT_EQ(next[1], kPerStream);
}

TEST_F(ThreadQueueTest, StreamIndexOutOfRangeIsAnAssertionNamingTheModule) {
  // In this style the child process runs the test binary afresh up to the death statement instead
  // of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Make(2, 2);
  // Valid indexes are 0 and 1, so 2 is the first one out of range. The call dies in a child
  // process and leaves this queue untouched.
  EXPECT_DEATH(q::tq_send(tq_, 2, Packet(1)), "ThreadQueue");
  EXPECT_DEATH(q::tq_send_finish(tq_, 2), "ThreadQueue");
  EXPECT_DEATH(q::tq_receive_finish(tq_, 7), "ThreadQueue");
}

}  // namespace
