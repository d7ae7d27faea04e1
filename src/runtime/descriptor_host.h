#pragma once

#include <asio/execution_context.hpp>

namespace tessark {

// A host event loop that watches descriptors itself (the Node.js thread's libuv loop) can take a
// descriptor off its context's reactor: the host calls back on the context's thread while the
// descriptor is readable (level-triggered), which spares the reactor's own wait and re-arm for
// every readiness. Every context has one; by default it watches nothing, and callers wait through
// the reactor.
class DescriptorHost : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit DescriptorHost(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // A token for unwatch, or null when the host does not watch it (called off its thread, or not
  // attached to a loop): the caller then uses the reactor. `ready` runs as the context's worker.
  virtual void* watch(int /*fd*/, void (* /*ready*/)(void*), void* /*arg*/) { return nullptr; }
  // `ready` is not called for the token once this returns. The context's thread.
  virtual void unwatch(void* /*token*/) {}

 private:
  void shutdown() override {}
};

}  // namespace tessark
