/*
 * Checks the channel from both ends: several copied senders feeding one receiver keep each
 * sender's order, the channel closes once every sender is gone, and a send to a dropped receiver
 * hands the message back as its error.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderFromManySenders) {
  auto [tx, rx] = base::make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Each thread gets its own copy of the sender, so the channel stays open while any thread
    // still runs.
    threads.emplace_back([sender = tx, t] {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(sender.send(t * 1000 + i).has_value());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> last(3, -1);
  std::optional<int> got;
  for (int n = 0; n < 300; ++n) {
    got.reset();
    ASSERT_EQ(rx.recv_for(1s, got), base::RecvStatus::Message);
    // Values are encoded as sender * 1000 + index, so 2042 is message 42 of sender 2.
    const int who = *got / 1000;
    EXPECT_GT(*got % 1000, last[who]);  // each sender's messages keep their order
    last[who] = *got % 1000;
  }
  got.reset();
  EXPECT_EQ(rx.recv_for(10ms, got), base::RecvStatus::Timeout);
}

TEST(Channel, ClosesWhenSendersGoAndRefusesWhenReceiverGoes) {
  std::optional<base::Receiver<std::unique_ptr<int>>> rx;
  std::optional<base::Sender<std::unique_ptr<int>>> tx;
  {
    auto [s, r] = base::make_channel<std::unique_ptr<int>>();
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
  }
  ASSERT_TRUE(tx->send(std::make_unique<int>(1)).has_value());
  base::Sender<std::unique_ptr<int>> copy = *tx;
  tx.reset();
  std::optional<std::unique_ptr<int>> got;
  EXPECT_EQ(rx->recv_for(1s, got), base::RecvStatus::Message);  // queued before the close
  EXPECT_EQ(**got, 1);
  { auto moved_out = std::move(copy); }
  got.reset();
  EXPECT_EQ(rx->recv_for(1s, got), base::RecvStatus::Closed);

  auto [s2, r2] = base::make_channel<std::unique_ptr<int>>();
  { auto gone = std::move(r2); }
  auto refused = s2.send(std::make_unique<int>(7));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(*refused.error(), 7);  // the message comes back to the sender
}

}  // namespace
