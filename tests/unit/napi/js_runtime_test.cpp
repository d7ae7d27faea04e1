#include "napi/js_runtime.h"

#include <gtest/gtest.h>

namespace tessark::napi {
namespace {

TEST(JsRuntime, LivesFromFirstRegistrationToLastCleanUp) {
  ASSERT_EQ(JsRuntime::registrations(), 0u);
  EXPECT_EQ(JsRuntime::get(), nullptr);
  ASSERT_TRUE(JsRuntime::acquire());
  ASSERT_TRUE(JsRuntime::acquire());
  const auto first = JsRuntime::get();
  ASSERT_NE(first, nullptr);

  JsRuntime::release();
  EXPECT_EQ(JsRuntime::get(), first);
  JsRuntime::release();
  EXPECT_EQ(JsRuntime::get(), nullptr);
  EXPECT_TRUE(first->is_shut_down());
  JsRuntime::release();  // an extra clean-up must not underflow the count
  EXPECT_EQ(JsRuntime::registrations(), 0u);

  ASSERT_TRUE(JsRuntime::acquire());
  EXPECT_NE(JsRuntime::get(), first);
  JsRuntime::release();
}

TEST(JsRuntime, BodiesRunWithItAsCurrentRuntime) {
  auto outside = enter_js_runtime([]() -> JsResult<int> { return 1; });
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().status, napi_generic_failure);

  ASSERT_TRUE(JsRuntime::acquire());
  const auto runtime = JsRuntime::get();
  auto inside = enter_js_runtime([&]() -> JsResult<bool> { return Runtime::current() == runtime.get(); });
  ASSERT_TRUE(inside);
  EXPECT_TRUE(*inside);
  EXPECT_EQ(Runtime::current(), nullptr);
  JsRuntime::release();
}

}  // namespace
}  // namespace tessark::napi
