#include "napi/node_api_table.h"

#include <gtest/gtest.h>

#include "napi/js_error.h"

namespace tessark::napi {
namespace {

// Outside Node.js nothing is found, and every call fails cleanly instead of jumping to null.
TEST(NodeApiTable, WithoutNodeEveryFunctionFailsWithGenericFailure) {
  resolve_node_api();
  EXPECT_EQ(missing_node_api_functions().size(), node_api_function_count());
  EXPECT_GT(node_api_function_count(), 100u);

  napi_value value = nullptr;
  EXPECT_EQ(napi_create_object(nullptr, &value), napi_generic_failure);
  EXPECT_EQ(napi_call_threadsafe_function(nullptr, nullptr, napi_tsfn_nonblocking), napi_generic_failure);
  EXPECT_EQ(napi_release_threadsafe_function(nullptr, napi_tsfn_release), napi_generic_failure);
  EXPECT_EQ(value, nullptr);
}

TEST(StatusName, NamesEveryStatusAndUnknownBeyond) {
  const std::pair<int, std::string_view> cases[] = {
      {0, "Ok"},           {1, "InvalidArg"},        {3, "StringExpected"},
      {6, "NumberExpected"}, {9, "GenericFailure"},  {10, "PendingException"},
      {16, "Closing"},     {20, "DetachableArraybufferExpected"}, {22, "NoExternalBuffersAllowed"},
      {23, "Unknown"},     {-1, "Unknown"},
  };
  for (auto [status, name] : cases) EXPECT_EQ(status_name(static_cast<napi_status>(status)), name) << status;
}

}  // namespace
}  // namespace tessark::napi
