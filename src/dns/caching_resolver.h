#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include <asio.hpp>

#include "core/dns_config.h"
#include "core/tessark_error.h"
#include "dns/async_cache.h"
#include "dns/host_mapping.h"
#include "dns/upstream.h"
#include "dns/dns_resolver.h"

namespace tessark {

struct DnsCacheEntry {
  AddressList addrs;                                // answer order, never empty
  std::chrono::steady_clock::time_point resolved_at;  // when the upstream answer arrived
};

struct DnsResolverSettings {
  UpstreamSettings upstream;
  // Builds the stub resolver at creation and on every reset; empty means build_dns_resolver with `upstream`.
  std::function<Result<std::shared_ptr<Upstream>>(const DnsConfig&)> build_upstream;
  // The monotonic clock; empty means steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The caching resolver: the host table, then the answer cache (fresh window, then a stale window
// served at once while one background refresh per host renews the entry), then one shared upstream
// lookup per host. A reset (network change) drops everything learnt before it, also what lookups
// still in flight bring back.
class CachingResolver final : public DnsResolver, public std::enable_shared_from_this<CachingResolver> {
 public:
  // Fails with the stub resolver's build error, then with a host_mapping error.
  static Result<std::shared_ptr<CachingResolver>> create(const DnsConfig& config, DnsResolverSettings settings = {});

  asio::awaitable<Result<AddressList>> resolve(std::string host) override;
  // The host table's addresses or a fresh cache entry's; a stale entry needs resolve (its refresh).
  std::optional<AddressList> known(const std::string& host) override;
  void reset() override;

  // One uncached lookup on the current stub resolver.
  asio::awaitable<UpstreamAnswer> lookup_upstream(std::string host);

  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  bool is_refreshing(const std::string& host) const;
  // Callers waiting on the shared lookup now running for the host.
  size_t callers_waiting(const std::string& host) const { return cache_->pending_callers(host); }

 private:
  using Failure = std::shared_ptr<const std::string>;
  using Cache = AsyncCache<DnsCacheEntry, Failure>;

  struct RefreshSlot;  // takes the host out of `refreshing_` when the refresh task ends, however it ends

  CachingResolver(DnsConfig config, DnsResolverSettings settings, std::shared_ptr<Upstream> upstream,
                  std::shared_ptr<Cache> cache, HostMapping host_mapping);

  std::chrono::steady_clock::time_point now() const;
  static asio::awaitable<void> refresh(std::shared_ptr<CachingResolver> self, std::string host, uint64_t generation,
                                       std::shared_ptr<RefreshSlot> slot);

  const DnsConfig config_;
  const DnsResolverSettings settings_;
  const std::chrono::steady_clock::duration fresh_ttl_;
  const std::chrono::steady_clock::duration stale_ttl_;
  const HostMapping host_mapping_;
  const bool stale_on_error_;
  std::shared_ptr<Cache> cache_;
  mutable std::shared_mutex upstream_mu_;
  std::shared_ptr<Upstream> upstream_;
  mutable std::mutex refreshing_mu_;
  std::unordered_set<std::string> refreshing_;
  std::atomic<uint64_t> generation_{0};
};

// What HttpClient installs: a resolver for a `dns` section in `tessark` mode, nullptr otherwise.
Result<std::shared_ptr<DnsResolver>> create_dns_resolver(const std::optional<DnsConfig>& config);

}  // namespace tessark
