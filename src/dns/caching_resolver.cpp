#include "dns/caching_resolver.h"

#include <utility>

namespace tessark {

namespace {

constexpr std::string_view kAbandoned = "DNS lookup abandoned";

}  // namespace

struct CachingResolver::RefreshSlot {
  std::shared_ptr<CachingResolver> owner;
  std::string host;
  ~RefreshSlot() {
    std::lock_guard lock(owner->refreshing_mu_);
    owner->refreshing_.erase(host);
  }
};

Result<std::shared_ptr<CachingResolver>> CachingResolver::create(const DnsConfig& config,
                                                                 DnsResolverSettings settings) {
  if (!settings.build_upstream) {
    settings.build_upstream = [upstream = settings.upstream](const DnsConfig& c) {
      return build_dns_resolver(c, upstream);
    };
  }
  auto upstream = settings.build_upstream(config);
  if (!upstream) return fail(std::move(upstream.error()));
  const auto ttl = std::chrono::seconds(uint64_t{config.cache_ttl_secs} + uint64_t{config.stale_ttl_secs});
  auto cache = Cache::create(config.cache_size, ttl, settings.now);
  auto mapping = parse_host_mapping(config.host_mapping);
  if (!mapping) return fail(std::move(mapping.error()));
  return std::shared_ptr<CachingResolver>(new CachingResolver(config, std::move(settings), std::move(*upstream),
                                                              std::move(cache), std::move(*mapping)));
}

CachingResolver::CachingResolver(DnsConfig config, DnsResolverSettings settings, std::shared_ptr<Upstream> upstream,
                                 std::shared_ptr<Cache> cache, HostMapping host_mapping)
    : config_(std::move(config)),
      settings_(std::move(settings)),
      fresh_ttl_(std::chrono::seconds(config_.cache_ttl_secs)),
      stale_ttl_(std::chrono::seconds(config_.stale_ttl_secs)),
      host_mapping_(std::move(host_mapping)),
      stale_on_error_(config_.stale_on_error),
      cache_(std::move(cache)),
      upstream_(std::move(upstream)) {}

std::chrono::steady_clock::time_point CachingResolver::now() const {
  return settings_.now ? settings_.now() : std::chrono::steady_clock::now();
}

bool CachingResolver::is_refreshing(const std::string& host) const {
  std::lock_guard lock(refreshing_mu_);
  return refreshing_.contains(host);
}

asio::awaitable<UpstreamAnswer> CachingResolver::lookup_upstream(std::string host) {
  std::shared_ptr<Upstream> upstream;
  {
    std::shared_lock lock(upstream_mu_);
    upstream = upstream_;
  }
  co_return co_await upstream->lookup(std::move(host));
}

std::optional<AddressList> CachingResolver::known(const std::string& requested) {
  const std::string host = host_key(requested);
  if (!host_mapping_.empty()) {
    if (auto it = host_mapping_.find(host); it != host_mapping_.end()) return it->second;
  }
  if (auto entry = cache_->get(host)) {
    const auto t = now();
    const auto age = t > entry->resolved_at ? t - entry->resolved_at : std::chrono::steady_clock::duration::zero();
    if (age < fresh_ttl_) return std::move(entry->addrs);
  }
  return std::nullopt;
}

asio::awaitable<Result<AddressList>> CachingResolver::resolve(std::string requested) {
  auto self = shared_from_this();
  // The table and the cache know each host once, whatever the letter case it was written in.
  const std::string host = host_key(requested);

  if (!host_mapping_.empty()) {
    if (auto it = host_mapping_.find(host); it != host_mapping_.end()) co_return it->second;
  }

  if (auto entry = cache_->get(host)) {
    const auto t = now();
    const auto age = t > entry->resolved_at ? t - entry->resolved_at : std::chrono::steady_clock::duration::zero();
    if (age < fresh_ttl_) co_return std::move(entry->addrs);
    if (age < fresh_ttl_ + stale_ttl_) {
      const uint64_t g = generation_.load(std::memory_order_acquire);
      bool start = false;
      {
        std::lock_guard lock(refreshing_mu_);
        start = refreshing_.insert(host).second;
      }
      if (start) {
        // Created only after the host is in the set, so the slot's end always has something to remove.
        std::shared_ptr<RefreshSlot> slot(new RefreshSlot{self, host});
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, refresh(self, host, g, std::move(slot)), asio::detached);
      }
      co_return std::move(entry->addrs);
    }
  }

  // Named locals, not temporaries inside the co_await expression: g++ 12 mishandles those.
  Cache::Compute compute = [self, host]() -> asio::awaitable<Cache::Outcome> {
    auto answer = co_await self->lookup_upstream(host);
    if (!answer) co_return std::unexpected(std::make_shared<const std::string>(std::move(answer.error())));
    co_return DnsCacheEntry{std::move(*answer), self->now()};
  };
  Failure abandoned = std::make_shared<const std::string>(kAbandoned);
  const uint64_t g0 = generation_.load(std::memory_order_acquire);
  auto outcome = co_await cache_->get_or_compute(host, std::move(compute), std::move(abandoned));

  // A reset while the lookup ran: the caller still gets its answer, the cache does not keep it.
  if (generation_.load(std::memory_order_acquire) != g0) cache_->remove(host);

  if (outcome) co_return std::move(outcome->addrs);
  if (stale_on_error_) {
    if (auto entry = cache_->get(host)) co_return std::move(entry->addrs);
  }
  co_return fail(TessarkError::dns_error(std::move(requested), *outcome.error()));
}

asio::awaitable<void> CachingResolver::refresh(std::shared_ptr<CachingResolver> self, std::string host,
                                               uint64_t generation, std::shared_ptr<RefreshSlot> slot) {
  try {
    auto answer = co_await self->lookup_upstream(host);
    if (answer && self->generation_.load(std::memory_order_acquire) == generation) {
      self->cache_->insert(host, DnsCacheEntry{std::move(*answer), self->now()});
    }
  } catch (...) {
    // A refresh reports nothing; the stale entry keeps being served.
  }
  slot.reset();
}

void CachingResolver::reset() {
  generation_.fetch_add(1, std::memory_order_seq_cst);
  cache_->invalidate_all();
  {
    std::shared_lock lock(upstream_mu_);
    upstream_->clear_cache();
  }
  {
    std::lock_guard lock(refreshing_mu_);
    refreshing_.clear();
  }
  auto rebuilt = settings_.build_upstream(config_);
  if (!rebuilt) return;  // the old stub resolver keeps serving, its cache emptied
  std::shared_ptr<Upstream> old;
  {
    std::unique_lock lock(upstream_mu_);
    old = std::exchange(upstream_, std::move(*rebuilt));
  }
  // `old` goes here, outside the lock: its last release stops its worker thread.
}

Result<std::shared_ptr<DnsResolver>> create_dns_resolver(const std::optional<DnsConfig>& config) {
  if (!config || config->mode != DnsMode::tessark) return std::shared_ptr<DnsResolver>();
  auto resolver = CachingResolver::create(*config);
  if (!resolver) return fail(std::move(resolver.error()));
  return std::shared_ptr<DnsResolver>(std::move(*resolver));
}

}  // namespace tessark
