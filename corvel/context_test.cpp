/*
 * Checks that deriving leaves the parent context alone, that the carried metadata map is shared,
 * and that a deadline can only move earlier.
 */
#include "corvel/context.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(Context, SetMetaWithoutMapDerivesAContext) {
  Context bg = Context::Background();
  Context ctx = SetMeta(bg, "app", "demo");
  EXPECT_EQ(GetMetaData(bg), nullptr);  // the parent is untouched
  ASSERT_NE(GetMetaData(ctx), nullptr);
  EXPECT_EQ(*GetMetaData(ctx), (MetaData{{"app", "demo"}}));
}

TEST(Context, SetMetaStoresIntoTheCarriedMap) {
  auto md = std::make_shared<MetaData>(MetaData{{"app", "demo"}});
  Context ctx = SetMetaData(Context::Background(), md);
  // No new map is made here, so the write shows through md and ctx as well.
  Context same = SetMeta(ctx, "appkey", "k1");
  EXPECT_EQ(GetMetaData(same), md);  // the very map, not a copy
  EXPECT_EQ(*md, (MetaData{{"app", "demo"}, {"appkey", "k1"}}));
  ASSERT_NE(ctx.Value(kMetaDataKey), nullptr);
}

TEST(Context, DeadlineKeepsTheEarliest) {
  auto now = std::chrono::system_clock::now();
  Context ctx = Context::Background().WithDeadline(now + std::chrono::seconds(5));
  // The inherited 5 seconds win over the later 9.
  EXPECT_EQ(ctx.WithDeadline(now + std::chrono::seconds(9)).Deadline(),
            now + std::chrono::seconds(5));
  EXPECT_EQ(Context::Background().Deadline(), std::nullopt);
}

}  // namespace
}  // namespace corvel
