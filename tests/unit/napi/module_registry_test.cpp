#include "napi/module_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tessark::napi {
namespace {

napi_value callback_a(napi_env, napi_callback_info) { return nullptr; }
napi_value callback_b(napi_env, napi_callback_info) { return nullptr; }

template <typename Entry>
std::vector<std::string> names_with_prefix(const std::vector<Entry>& entries, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : entries)
    if (entry.js_name.rfind(prefix, 0) == 0) names.push_back(entry.js_name);
  return names;
}

// Static initialisers of different files run in any order; the steps decide.
TEST(ModuleRegistry, EntriesFollowTheirStepsNotTheOrderOfMaking) {
  auto& registry = ModuleRegistry::instance();
  registry.add_class(kStepHttpClientClass, "OrderHttp", "OrderHttp");
  registry.add_function(kStepSseStreamFunction, "OrderStream", &callback_b);
  registry.add_class(kStepSseStreamClass, "OrderSseStream", "OrderSseStream");
  registry.add_function(kStepSseClientFunction, "OrderClient", &callback_a);
  registry.add_class(kStepSseClientClass, "OrderSseClient", "OrderSseClient");

  EXPECT_EQ(names_with_prefix(registry.functions(), "Order"), (std::vector<std::string>{"OrderClient", "OrderStream"}));
  EXPECT_EQ(names_with_prefix(registry.classes(), "Order"),
            (std::vector<std::string>{"OrderSseClient", "OrderSseStream", "OrderHttp"}));
}

TEST(ModuleRegistry, LaterEntriesOfAClassAddTheirProperties) {
  auto& registry = ModuleRegistry::instance();
  // Properties registered before the class itself still land on it, after it in step order.
  registry.add_class(kStepHttpClientProperties, "MergeHttp", "MergeHttp",
                     {{"cancelAll", &callback_a}, {"constructor", &callback_b, napi_default, true}, {"get", &callback_a}});
  registry.add_class(kStepSseClientClose, "MergeSse", "MergeSse", {{"close", &callback_a}});
  registry.add_class(kStepHttpClientClass, "MergeHttp", "MergeHttp");
  registry.add_class(kStepSseClientClass, "MergeSse", "MergeSse");

  const auto classes = registry.classes();
  auto find = [&](const std::string& name) {
    return std::find_if(classes.begin(), classes.end(), [&](const JsClassEntry& c) { return c.js_name == name; });
  };
  ASSERT_EQ(std::count_if(classes.begin(), classes.end(), [](const JsClassEntry& c) { return c.js_name == "MergeHttp"; }), 1);
  const auto http = find("MergeHttp");
  const auto sse = find("MergeSse");
  ASSERT_NE(http, classes.end());
  ASSERT_NE(sse, classes.end());
  EXPECT_LT(sse - classes.begin(), http - classes.begin());
  ASSERT_EQ(http->properties.size(), 3u);
  EXPECT_EQ(http->properties[0].name, "cancelAll");
  EXPECT_EQ(http->properties[0].attributes, napi_default_jsproperty);
  EXPECT_TRUE(http->properties[1].is_constructor);
  EXPECT_EQ(http->properties[2].name, "get");
  ASSERT_EQ(sse->properties.size(), 1u);
  EXPECT_EQ(sse->properties[0].name, "close");
}

}  // namespace
}  // namespace tessark::napi
