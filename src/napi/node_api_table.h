#pragma once

// Every file of this layer includes Node-API through this header. The library never links
// against Node.js: each napi_* function is a hidden forwarder here whose target is looked up by
// name in the host process, so the same shared library also loads into programs without Node.js.

#ifdef SRC_NODE_API_H_
#error "include napi/node_api_table.h before <node_api.h>"
#endif
#define NAPI_EXTERN __attribute__((visibility("hidden")))
#include <node_api.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace tessark::napi {

// Looks every Node-API function up in the host process again. Runs at load time and at module
// registration; a forwarder whose function is not found returns napi_generic_failure.
void resolve_node_api();

// Names of the functions that the host does not provide (all of them outside Node.js).
std::vector<std::string_view> missing_node_api_functions();
size_t node_api_function_count();

}  // namespace tessark::napi
