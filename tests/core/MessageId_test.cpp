// Alone in its program, so that the message counter starts fresh.
#include <gtest/gtest.h>

#include "core/Message.h"

TEST(MessageId, FirstIdIsOneAndIdsCountUp) {
  EXPECT_EQ(LinuxLib::BaseMessage::getUniqueId(), 1u);
  EXPECT_EQ(LinuxLib::BaseMessage::getUniqueId(), 2u);
}
