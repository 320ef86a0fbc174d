/*
 * Follows the two ends of a pipe through adoption, move and destruction, asking the system after
 * each step which descriptors are still open.
 */
#include "util/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

using Veltrane::UniqueFd;

namespace {
// F_GETFD changes nothing and fails for a number that is not open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
}  // namespace

TEST(UniqueFd, ClosesWhenReplacedMovedFromOrDestroyed) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  {
    UniqueFd a(ends[0]);
    EXPECT_EQ(a, ends[0]);
    a = ends[1];  // adopting another descriptor closes the first
    EXPECT_FALSE(is_open(ends[0]));
    UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_TRUE(is_open(ends[1]));
  }
  EXPECT_FALSE(is_open(ends[1]));
  UniqueFd none;
  none.reset();  // nothing to close
  EXPECT_EQ(none, -1);
}
