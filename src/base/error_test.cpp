#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace base {
namespace {

const Error ErrSentinel = Error::New("pkg: sentinel");
const Error ErrKind = Error::New("internal storage error");

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.text(), "");
  EXPECT_TRUE(Is(ok, Error()));
  EXPECT_FALSE(Is(ok, ErrSentinel));
}

TEST(Error, SentinelIdentitySurvivesWrapping) {
  Error once = Errorf("outer: %w", ErrSentinel);
  Error twice = Errorf("depth %d: %w", 0, once);
  EXPECT_EQ(twice.text(), "depth 0: outer: pkg: sentinel");
  EXPECT_TRUE(Is(twice, ErrSentinel));
  EXPECT_TRUE(Is(twice, once));
  EXPECT_EQ(twice.Unwrap(), once);
  // Same text, different identity.
  EXPECT_FALSE(Is(Error::New("pkg: sentinel"), ErrSentinel));
  EXPECT_FALSE(Is(twice, ErrKind));
}

TEST(Error, KindedAnswersToKindAndCause) {
  Error cause = Error::New("disk I/O error");
  Error e = Error::Kinded("store: append: disk I/O error", ErrKind, cause);
  EXPECT_TRUE(Is(e, ErrKind));
  EXPECT_TRUE(Is(e, cause));
  EXPECT_EQ(e.Unwrap(), cause);
  EXPECT_TRUE(Is(Errorf("open store: %w", e), ErrKind));
}

TEST(Error, ErrorfWithoutWrapIsPlain) {
  Error e = Errorf("store: quad %s not found", "01ABC");
  EXPECT_EQ(e.text(), "store: quad 01ABC not found");
  EXPECT_FALSE(e.Unwrap());
}

}  // namespace
}  // namespace base
