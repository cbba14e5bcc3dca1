/*
 * Pins the exact wording of errno texts and of the path error built from them.
 */
#include "pkg/oserr/oserr.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kuvo::oserr {
namespace {

TEST(OSErr, WordsErrnoLikeTheSystem) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  // The C library says "Permission denied"; only that first capital is lowered.
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(PathError("open", "data/x.json", ENOENT).Message(),
            "open data/x.json: no such file or directory");
}

}  // namespace
}  // namespace kuvo::oserr
