// Playback queues, gains, reference rings and the mixing player.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <random>
#include <thread>
#include <type_traits>

#include "alloc_counter/alloc_counter.hpp"
#include "audio/player.hpp"
#include "audio/streams.hpp"

namespace tolvera {
namespace {

bool drained(PlaybackQueue& q) {
  MutexLock lock(q.mutex);
  return q.drained;
}

std::vector<int16_t> constant(int16_t value, size_t n) {
  return std::vector<int16_t>(n, value);
}

// ---- Queue ----

TEST(PlaybackQueue, ClosedQueueDiscardsAppends) {
  auto q = playback_queue_new();
  playback_queue_append(*q, constant(1, 100));
  playback_queue_set_closed(*q, true);
  EXPECT_EQ(playback_queue_len(*q), 0u);  // closing empties it
  playback_queue_append(*q, constant(1, 1000));
  EXPECT_EQ(playback_queue_len(*q), 0u);
  EXPECT_EQ(q->total.load(), 100u);
  playback_queue_set_closed(*q, false);
  playback_queue_append(*q, constant(1, 10));
  EXPECT_EQ(playback_queue_len(*q), 10u);
  EXPECT_EQ(q->total.load(), 110u);
}

TEST(PlaybackQueue, RecordingStopsAtItsLimit) {
  struct Case {
    size_t already;
    size_t expected_after;
  };
  for (const Case c :
       {Case{639990, 640000}, Case{640000, 640000}, Case{640005, 640005}, Case{0, 320}}) {
    auto q = playback_queue_new();
    auto rec = std::make_shared<Recording>();
    {
      MutexLock lock(rec->mutex);
      rec->samples.assign(c.already, 7);
    }
    playback_queue_attach_recording(*q, rec);
    std::vector<int16_t> block(320);
    std::iota(block.begin(), block.end(), int16_t{1});
    playback_queue_append(*q, block);
    EXPECT_EQ(playback_queue_len(*q), 320u);
    MutexLock lock(rec->mutex);
    ASSERT_EQ(rec->samples.size(), c.expected_after) << c.already;
    if (c.already == 639990) {
      EXPECT_EQ(rec->samples[639990], 1);
      EXPECT_EQ(rec->samples.back(), 10);
    }
  }
}

TEST(PlaybackQueue, GenerousCapDropsAndCounts) {
  auto q = playback_queue_new();
  playback_queue_append(*q, constant(3, kPlaybackQueueCap - 20));
  playback_queue_append(*q, constant(4, 100));
  EXPECT_EQ(playback_queue_len(*q), kPlaybackQueueCap);
  EXPECT_EQ(q->dropped.load(), 80u);
  EXPECT_EQ(q->total.load(), kPlaybackQueueCap);

  // Room made by the player is used again, in order.
  Player p = player_new({{q, output_gains_new(true, 1, 1)}}, 16000, 2, nullptr, nullptr);
  std::vector<StereoFrame> out(kBlockSamples);
  player_fill(p, out);
  playback_queue_append(*q, constant(5, 500));
  EXPECT_EQ(playback_queue_len(*q), kPlaybackQueueCap);
  EXPECT_EQ(q->dropped.load(), 80u + 180u);
}

TEST(PlaybackQueue, KeepsOrderWhileGrowingAroundTheRingEdge) {
  auto q = playback_queue_new();
  Player p = player_new({{q, output_gains_new(true, 1, 1)}}, 16000, 2, nullptr, nullptr);
  std::vector<int16_t> expected;
  int16_t next = 0;
  auto append = [&](size_t n) {
    std::vector<int16_t> run(n);
    for (auto& s : run) s = next++;
    expected.insert(expected.end(), run.begin(), run.end());
    playback_queue_append(*q, run);
  };
  std::vector<int16_t> played;
  auto play_blocks = [&](size_t blocks) {
    std::vector<StereoFrame> out(kBlockSamples * blocks);
    player_fill(p, out);
    for (const auto& f : out) played.push_back(f.left);
  };
  append(16000);
  play_blocks(3);
  append(900);    // wraps around the end of the first buffer
  append(40000);  // grows with wrapped contents
  play_blocks(2);
  append(70000);  // grows again
  play_blocks((16000 + 900 + 40000 + 70000) / kBlockSamples - 5);
  expected.resize(played.size());
  EXPECT_EQ(played, expected);
}

TEST(PlaybackQueue, ClearKeepsCountersAndEndsDrained) {
  auto q = playback_queue_new();
  playback_queue_append(*q, constant(1, 100));
  Player p = player_new({{q, output_gains_new(true, 1, 1)}}, 16000, 2, nullptr, nullptr);
  std::vector<StereoFrame> out(kBlockSamples);
  player_fill(p, out);
  playback_queue_append(*q, constant(1, 50));
  ASSERT_TRUE(drained(*q));
  playback_queue_clear(*q);
  EXPECT_EQ(playback_queue_len(*q), 0u);
  EXPECT_FALSE(drained(*q));
  EXPECT_EQ(q->underruns.load(), 1u);
  EXPECT_EQ(q->total.load(), 150u);
}

TEST(OutputGains, Clamped) {
  auto g = output_gains_new(true, 5.0f, -1.0f);
  EXPECT_EQ(g->left.load(), 4.0f);
  EXPECT_EQ(g->right.load(), 0.0f);
  EXPECT_TRUE(g->enabled.load());
  output_gains_set(*g, 0.25f, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(g->left.load(), 0.25f);
  EXPECT_EQ(g->right.load(), 0.0f);
}

// ---- Reference rings ----

// A reference ring always has room: none can be built without it.
static_assert(!std::is_default_constructible_v<BoundedRing<int16_t>>);
static_assert(!std::is_default_constructible_v<EchoRefRing>);
static_assert(!std::is_default_constructible_v<LoopRefRing>);

TEST(BoundedRing, RefusesNoRoomAndDropsTheOldestAcrossItsEdge) {
  EXPECT_FALSE(BoundedRing<int16_t>::with_capacity(0));
  struct Case {
    size_t capacity;
    int16_t pushed;  // 1..pushed
  };
  for (const Case c : {Case{1, 1}, Case{1, 5}, Case{3, 2}, Case{3, 7}, Case{4, 4}}) {
    auto ring = BoundedRing<int16_t>::with_capacity(c.capacity).value();
    for (int16_t v = 1; v <= c.pushed; ++v) ring.push_overwrite(v);
    std::vector<int16_t> out(8);
    const size_t n = ring.pop(out);
    const auto kept = std::min<size_t>(c.capacity, static_cast<size_t>(c.pushed));
    ASSERT_EQ(n, kept) << c.capacity << "/" << c.pushed;
    for (size_t i = 0; i < n; ++i)
      EXPECT_EQ(out[i], static_cast<int16_t>(c.pushed - static_cast<int16_t>(kept - 1 - i)));
  }
}

// ---- Player: blocks at 16 kHz come out sample for sample ----

struct PlayerRig {
  explicit PlayerRig(uint32_t rate = 16000, size_t sources = 1) {
    std::vector<PlayerSource> list;
    for (size_t i = 0; i < sources; ++i) {
      queues.push_back(playback_queue_new());
      gains.push_back(output_gains_new(true, 1, 1));
      list.push_back({queues.back(), gains.back()});
    }
    echo = echo_ref_ring_new();
    loop = loop_ref_ring_new();
    loop_ref_ring_reset(*loop, rate);
    player = player_new(std::move(list), rate, 2, echo, loop);
  }
  std::vector<StereoFrame> fill(size_t n) {
    std::vector<StereoFrame> out(n);
    player_fill(player, out);
    return out;
  }
  // One 20 ms block; true when it held any sound.
  bool block_sounds() {
    for (const auto& f : fill(kBlockSamples))
      if (f.left != 0 || f.right != 0) return true;
    return false;
  }

  std::vector<PlaybackQueuePtr> queues;
  std::vector<OutputGainsPtr> gains;
  EchoRefRingPtr echo;
  LoopRefRingPtr loop;
  Player player;
};

TEST(Player, ShortSourceIsPaddedAndCountsAnUnderrun) {
  PlayerRig rig;
  auto& q = *rig.queues[0];
  playback_queue_append(q, constant(1000, 100));
  const auto block = rig.fill(kBlockSamples);
  for (size_t i = 0; i < kBlockSamples; ++i) {
    const int16_t want = i < 100 ? 1000 : 0;
    ASSERT_EQ(block[i], (StereoFrame{want, want})) << i;
  }
  EXPECT_EQ(q.underruns.load(), 1u);
  EXPECT_TRUE(drained(q));

  // A source that has nothing is not an underrun, nor is a full block.
  PlayerRig idle;
  idle.fill(kBlockSamples);
  playback_queue_append(*idle.queues[0], constant(1, 320));
  idle.fill(kBlockSamples);
  EXPECT_EQ(idle.queues[0]->underruns.load(), 0u);
}

TEST(Player, ReturningAudioIsHeldUntilEnoughIsQueued) {
  PlayerRig rig;
  auto& q = *rig.queues[0];
  playback_queue_append(q, constant(1000, 320));
  ASSERT_TRUE(rig.block_sounds());  // ran dry exactly at the end of the block
  ASSERT_TRUE(drained(q));

  rig.fill(kBlockSamples * 5);  // 0.1 s of silence
  playback_queue_append(q, constant(1000, 500));
  EXPECT_FALSE(rig.block_sounds());
  EXPECT_EQ(q.rebuffers.load(), 1u);
  EXPECT_FALSE(rig.block_sounds());
  playback_queue_append(q, constant(1000, 1420));  // 1920 queued: resume
  EXPECT_TRUE(rig.block_sounds());
  EXPECT_EQ(q.rebuffers.load(), 1u);
  EXPECT_EQ(playback_queue_len(q), 1920u - 320u);
}

TEST(Player, ReturningAudioIsHeldForAtMostFifteenBlocks) {
  PlayerRig rig;
  auto& q = *rig.queues[0];
  playback_queue_append(q, constant(1000, 320));
  rig.fill(kBlockSamples);
  playback_queue_append(q, constant(1000, 500));
  for (int held = 1; held <= 15; ++held) EXPECT_FALSE(rig.block_sounds()) << held;
  EXPECT_TRUE(rig.block_sounds());  // the 16th block plays
  EXPECT_EQ(q.rebuffers.load(), 1u);
  EXPECT_EQ(playback_queue_len(q), 180u);
}

TEST(Player, DrainedStateEndsAfterTwentyEmptyBlocks) {
  for (int empty_blocks : {19, 20}) {
    PlayerRig rig;
    auto& q = *rig.queues[0];
    playback_queue_append(q, constant(1000, 320));
    rig.fill(kBlockSamples);
    rig.fill(kBlockSamples * static_cast<size_t>(empty_blocks));
    EXPECT_EQ(drained(q), empty_blocks < 20) << empty_blocks;
    playback_queue_append(q, constant(1000, 500));
    // Still drained: held back and counted; no longer drained: plays at once, not counted.
    EXPECT_EQ(rig.block_sounds(), empty_blocks == 20) << empty_blocks;
    EXPECT_EQ(q.rebuffers.load(), empty_blocks == 20 ? 0u : 1u) << empty_blocks;
  }
}

TEST(Player, DisabledSourceIsEmptiedAndSilent) {
  PlayerRig rig(16000, 2);
  rig.gains[0]->enabled.store(false);
  playback_queue_append(*rig.queues[0], constant(9000, 1000));
  playback_queue_append(*rig.queues[1], constant(10, 1000));
  const auto block = rig.fill(kBlockSamples);
  EXPECT_EQ(playback_queue_len(*rig.queues[0]), 0u);
  EXPECT_EQ(block[0], (StereoFrame{10, 10}));
  playback_queue_append(*rig.queues[0], constant(9000, 1000));
  rig.fill(kBlockSamples);
  EXPECT_EQ(playback_queue_len(*rig.queues[0]), 0u);
}

TEST(Player, MixAppliesGainsTruncatesAndClamps) {
  PlayerRig rig(16000, 2);
  output_gains_set(*rig.gains[0], 0.5f, 2.0f);
  output_gains_set(*rig.gains[1], 1.0f, 4.0f);
  playback_queue_append(*rig.queues[0], std::vector<int16_t>{3, -3, 20000, -20000});
  playback_queue_append(*rig.queues[1], std::vector<int16_t>{0, 0, 10000, -10000});
  const auto block = rig.fill(4);
  EXPECT_EQ(block[0], (StereoFrame{1, 6}));    // 1.5 truncates to 1
  EXPECT_EQ(block[1], (StereoFrame{-1, -6}));  // toward zero
  EXPECT_EQ(block[2], (StereoFrame{20000, 32767}));
  EXPECT_EQ(block[3], (StereoFrame{-20000, -32768}));
}

TEST(Player, EchoReferenceHoldsTheMonoMixOfTheLastSecond) {
  PlayerRig rig;
  output_gains_set(*rig.gains[0], 1.0f, 2.0f);
  playback_queue_append(*rig.queues[0], std::vector<int16_t>{-3, 5});
  rig.fill(kBlockSamples);
  std::vector<int16_t> got(4);
  ASSERT_EQ(echo_ref_ring_take(*rig.echo, got), 4u);
  EXPECT_EQ(got, (std::vector<int16_t>{-4, 7, 0, 0}));  // (-3 + -6) / 2 toward zero
  EXPECT_EQ(echo_ref_ring_len(*rig.echo), kBlockSamples - 4);

  rig.fill(kBlockSamples * 60);
  EXPECT_EQ(echo_ref_ring_len(*rig.echo), kEchoRefCap);
  EXPECT_EQ(rig.echo->written.load(), kBlockSamples * 61);
}

TEST(Player, ResamplesToTheDeviceRate) {
  // 48 kHz asking 441 frames: one block gives 960 frames, the rest waits.
  PlayerRig rig(48000);
  auto& q = *rig.queues[0];
  playback_queue_append(q, constant(500, 3200));
  rig.fill(441);
  EXPECT_EQ(playback_queue_len(q), 3200u - 320u);
  rig.fill(441);
  EXPECT_EQ(playback_queue_len(q), 3200u - 320u);
  rig.fill(441);  // 1323 > 960: a second block
  EXPECT_EQ(playback_queue_len(q), 3200u - 640u);

  // 8 kHz: pairs are averaged, 160 frames per block.
  PlayerRig low(8000);
  playback_queue_append(*low.queues[0], std::vector<int16_t>{1, 4, -5, 2});
  const auto frames = low.fill(160);
  EXPECT_EQ(frames[0], (StereoFrame{2, 2}));
  EXPECT_EQ(frames[1], (StereoFrame{-1, -1}));
  EXPECT_EQ(frames[2], (StereoFrame{0, 0}));
  EXPECT_EQ(playback_queue_len(*low.queues[0]), 0u);
}

TEST(Player, LoopReferenceFollowsWhatTheDeviceGets) {
  PlayerRig rig;
  output_gains_set(*rig.gains[0], 1.0f, 0.5f);
  std::vector<int16_t> pattern;
  for (int i = 0; i < 320; ++i) pattern.insert(pattern.end(), {16384, -32768});
  playback_queue_append(*rig.queues[0], pattern);
  rig.fill(2);
  EXPECT_EQ(loop_ref_ring_len(*rig.loop), 0u);  // nobody reads it

  rig.loop->enabled.store(true);
  rig.fill(2);
  std::vector<float> got(8);
  ASSERT_EQ(loop_ref_ring_take(*rig.loop, got), 2u);
  EXPECT_EQ(got[0], (16384.0f + 8192.0f) / 65536.0f);
  EXPECT_EQ(got[1], (-32768.0f - 16384.0f) / 65536.0f);
}

TEST(Player, LoopReferenceCapFollowsTheRate) {
  struct Case {
    uint32_t rate;
    size_t cap;
  };
  for (const Case c : {Case{44100, 88200}, Case{48000, 96000}, Case{8000, 16000}, Case{4000, 16000},
                       Case{0, 16000}}) {
    EXPECT_EQ(loop_ref_cap(c.rate), c.cap);
  }
  PlayerRig rig(44100);
  rig.loop->enabled.store(true);
  rig.fill(100000);
  EXPECT_EQ(loop_ref_ring_len(*rig.loop), 88200u);
  const uint64_t generation = rig.loop->generation.load();
  loop_ref_ring_reset(*rig.loop, 8000);
  EXPECT_EQ(loop_ref_ring_len(*rig.loop), 0u);
  EXPECT_EQ(rig.loop->rate.load(), 8000u);
  EXPECT_EQ(rig.loop->generation.load(), generation + 1);
}

TEST(Player, ProducerThreadAndPlayerShareAQueue) {
  // A network-like producer appends bursts while the device drains: every sample arrives
  // once, in order, whatever the interleaving (silence aside).
  constexpr size_t kTotal = 200000;
  auto value_at = [](size_t i) { return static_cast<int16_t>(1 + i % 30000); };
  PlayerRig rig;
  std::thread producer([&] {
    std::mt19937 rng(3);
    std::uniform_int_distribution<size_t> burst(1, 2000);
    for (size_t at = 0; at < kTotal;) {
      std::vector<int16_t> run(std::min(burst(rng), kTotal - at));
      for (auto& s : run) s = value_at(at++);
      playback_queue_append(*rig.queues[0], run);
      if (rng() % 4 == 0) std::this_thread::yield();
    }
  });
  size_t seen = 0;
  bool in_order = true;
  for (size_t periods = 0; seen < kTotal && periods < 200000; ++periods) {
    for (const auto& f : rig.fill(441)) {
      if (f.left == 0) continue;
      in_order = in_order && f.left == value_at(seen);
      ++seen;
    }
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(seen, kTotal);
  EXPECT_EQ(rig.queues[0]->total.load(), kTotal);
}

TEST(Player, SteadyStateAllocatesNothing) {
  // Three sources at 48 kHz stereo into a float device, both references on, sources
  // running dry, returning and being switched off along the way.
  PlayerRig rig(48000, 3);
  rig.loop->enabled.store(true);
  Player& player = rig.player;
  std::vector<float> device(480 * 2);
  playback_queue_append(*rig.queues[0], constant(1000, 16000 * 4));
  playback_queue_append(*rig.queues[1], constant(1000, 16000));  // dry after 1 s
  playback_queue_append(*rig.queues[2], constant(1000, 16000 * 4));
  output_callback_f32(player, device);  // first period sizes the working space

  test::reset_allocation_count();
  {
    test::CountAllocations counting;
    playback_queue_new();  // the counter itself works
  }
  ASSERT_EQ(test::allocation_count(), 1u);

  test::reset_allocation_count();
  for (int period = 0; period < 500; ++period) {
    if (period == 200) rig.gains[2]->enabled.store(false);
    if (period == 300) playback_queue_clear(*rig.queues[0]);
    {
      test::CountAllocations counting;
      output_callback_f32(player, device);
    }
    if (period == 110) playback_queue_append(*rig.queues[1], constant(200, 5000));
  }
  EXPECT_EQ(test::allocation_count(), 0u);
  EXPECT_GT(rig.queues[1]->rebuffers.load(), 0u);
}

}  // namespace
}  // namespace tolvera
