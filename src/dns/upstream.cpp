#include "dns/upstream.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/text.h"
#include "dns/hosts_table.h"
#include "runtime/oneshot.h"

namespace tessark {

namespace {

constexpr std::string_view kEmptyAnswer = "DNS resolved to empty address list";
constexpr std::string_view kAbandoned = "DNS lookup abandoned";
constexpr size_t kStubCacheEntries = 32;
constexpr std::chrono::seconds kMaxPositiveTtl{86400};
constexpr int kQueryTimeoutMs = 5000;
constexpr int kAttempts = 2;

using Clock = std::chrono::steady_clock;
using Reply = Oneshot<UpstreamAnswer>::Sender;

void init_ares_library() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;
}

// The stub resolver's own answer cache: positive answers for their record lifetime, negative ones
// for the configured cap. Filled on the worker thread, read on runtime threads.
class StubCache {
 public:
  explicit StubCache(std::chrono::seconds negative_ttl) : negative_ttl_(negative_ttl) {}

  std::optional<UpstreamAnswer> get(const std::string& host) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(text::ascii_lower(host));
    if (it == entries_.end()) return std::nullopt;
    if (Clock::now() >= it->second.expires) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.answer;
  }

  void put_positive(const std::string& host, const AddressList& addrs, std::chrono::seconds ttl) {
    if (ttl.count() > 0) put(host, addrs, std::min(ttl, kMaxPositiveTtl));
  }
  void put_negative(const std::string& host, std::string_view text) {
    if (negative_ttl_.count() > 0) put(host, std::unexpected(std::string(text)), negative_ttl_);
  }

  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  struct Entry {
    UpstreamAnswer answer;
    Clock::time_point expires;
  };

  void put(const std::string& host, UpstreamAnswer answer, std::chrono::seconds ttl) {
    auto now = Clock::now();
    std::string key = text::ascii_lower(host);
    std::lock_guard lock(mu_);
    if (entries_.size() >= kStubCacheEntries && !entries_.contains(key)) {
      std::erase_if(entries_, [now](const auto& kv) { return now >= kv.second.expires; });
      if (entries_.size() >= kStubCacheEntries) {
        auto soonest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
          return a.second.expires < b.second.expires;
        });
        entries_.erase(soonest);
      }
    }
    entries_.insert_or_assign(std::move(key), Entry{std::move(answer), now + ttl});
  }

  const std::chrono::seconds negative_ttl_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// Where and how the stub resolver asks.
struct ServerPlan {
  std::vector<asio::ip::udp::endpoint> servers;
  std::vector<std::string> domains;
  bool udp_only = false;        // a truncated answer is taken as it is, never fetched again over TCP
  bool trust_negative = false;  // a negative answer from one server ends the lookup of that family
};

// One c-ares channel per name server and the thread that drives them. c-ares 1.18 channels are not
// thread-safe, so only this thread touches them once it runs; lookups reach it through a queue and
// an eventfd. A channel per server lets us ask the next server when one says a name does not exist,
// which c-ares itself never does.
class AresWorker {
 public:
  static Result<std::unique_ptr<AresWorker>> start(const ServerPlan& plan, std::shared_ptr<StubCache> cache) {
    init_ares_library();
    std::vector<ares_channel> channels;
    auto give_up = [&channels](std::string why) {
      for (ares_channel c : channels) ares_destroy(c);
      return fail(TessarkError::internal(std::move(why)));
    };
    // Without servers one channel still runs, so that lookups fail with c-ares's own words.
    const size_t count = std::max<size_t>(plan.servers.size(), 1);
    for (size_t i = 0; i < count; ++i) {
      auto channel = open_channel(plan, i < plan.servers.size() ? &plan.servers[i] : nullptr);
      if (!channel) return give_up(std::move(channel.error()));
      channels.push_back(*channel);
    }
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) return give_up(std::string("eventfd: ") + std::strerror(errno));
    return std::unique_ptr<AresWorker>(new AresWorker(std::move(channels), plan.trust_negative, wake, std::move(cache)));
  }

  ~AresWorker() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    // Lookups still in flight are answered with ARES_EDESTRUCTION here.
    for (ares_channel c : channels_) ares_destroy(c);
    ::close(wake_fd_);
  }

  void submit(std::string host, Reply reply) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;  // the reply is dropped: the waiter sees an abandoned lookup
      pending_.push_back(Job{std::move(host), std::move(reply)});
    }
    wake();
  }

 private:
  struct Job {
    std::string host;
    Reply reply;
  };
  // One lookup: A records from the servers, then AAAA records when no server gave an IPv4 address.
  // Up to kParallel servers are asked at once; each that does not answer with addresses hands over
  // to the next one.
  struct Query {
    AresWorker* worker;
    std::string host;
    Reply reply;
    int family = AF_INET;
    int round = 0;         // tells answers of an ended family apart
    size_t next = 0;       // the next channel to ask
    int in_flight = 0;     // asks of this round not answered yet
    bool done = false;     // the reply is sent
    bool not_found = false, no_data = false;
    int failure = ARES_SUCCESS;  // the first answer that was neither addresses nor negative
    int v4_status = ARES_SUCCESS;
  };
  struct Ask {
    std::shared_ptr<Query> query;
    int round;
  };
  static constexpr size_t kParallel = 2;

  static std::expected<ares_channel, std::string> open_channel(const ServerPlan& plan,
                                                               const asio::ip::udp::endpoint* server) {
    std::vector<char*> domain_ptrs;
    for (const auto& d : plan.domains) domain_ptrs.push_back(const_cast<char*>(d.c_str()));
    ares_options options{};
    options.flags = plan.udp_only ? ARES_FLAG_IGNTC : 0;
    options.timeout = kQueryTimeoutMs;
    options.tries = kAttempts;
    options.ndots = 1;
    options.servers = nullptr;
    options.nservers = 0;
    options.domains = domain_ptrs.data();
    options.ndomains = static_cast<int>(domain_ptrs.size());
    options.lookups = const_cast<char*>("b");  // the hosts file is ours, read once
    options.resolvconf_path = const_cast<char*>("/dev/null");  // every setting comes from us
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_SERVERS |
                     ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF;
    ares_channel channel = nullptr;
    int status = ares_init_options(&channel, &options, mask);
    if (status != ARES_SUCCESS) return std::unexpected(std::string("c-ares: ") + ares_strerror(status));
    ares_addr_port_node node{};
    if (server) {
      const auto ip = server->address();
      if (ip.is_v4()) {
        node.family = AF_INET;
        auto b = ip.to_v4().to_bytes();
        std::memcpy(&node.addr.addr4, b.data(), b.size());
      } else {
        node.family = AF_INET6;
        auto b = ip.to_v6().to_bytes();
        std::memcpy(&node.addr.addr6, b.data(), b.size());
      }
      node.udp_port = server->port();
      node.tcp_port = server->port();  // used only when truncated answers are fetched again
    }
    status = ares_set_servers_ports(channel, server ? &node : nullptr);
    if (status != ARES_SUCCESS) {
      ares_destroy(channel);
      return std::unexpected(std::string("c-ares: ") + ares_strerror(status));
    }
    return channel;
  }

  AresWorker(std::vector<ares_channel> channels, bool trust_negative, int wake_fd, std::shared_ptr<StubCache> cache)
      : channels_(std::move(channels)),
        trust_negative_(trust_negative),
        wake_fd_(wake_fd),
        cache_(std::move(cache)),
        thread_([this] { run(); }) {}

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<ares_channel> owners;
    for (;;) {
      std::deque<Job> jobs;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        jobs.swap(pending_);
      }
      for (auto& job : jobs) {
        if (job.reply.is_closed()) continue;  // its waiter already gave up
        start_round(std::make_shared<Query>(Query{this, std::move(job.host), std::move(job.reply)}));
      }

      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      owners.assign(1, nullptr);
      timeval limit{};
      timeval* soonest = nullptr;
      for (ares_channel channel : channels_) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
          short events = 0;
          if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
          if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
          if (events == 0) break;
          fds.push_back({socks[i], events, 0});
          owners.push_back(channel);
        }
        timeval tv{};
        if (timeval* t = ares_timeout(channel, soonest, &tv)) {
          limit = *t;
          soonest = &limit;
        }
      }
      int wait_ms = soonest ? static_cast<int>(limit.tv_sec * 1000 + (limit.tv_usec + 999) / 1000) : -1;
      int ready = ::poll(fds.data(), fds.size(), wait_ms);
      if (ready < 0) continue;  // EINTR
      if (fds[0].revents != 0) {
        uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
        bool writable = fds[i].revents & POLLOUT;
        ares_process_fd(owners[i], readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
      // Time-outs and retries, on every channel.
      for (ares_channel channel : channels_) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
  }

  // Asks the first servers for the current family.
  static void start_round(const std::shared_ptr<Query>& q) {
    const int round = ++q->round;
    q->next = 0;
    q->in_flight = 0;
    q->not_found = q->no_data = false;
    q->failure = ARES_SUCCESS;
    const size_t first = std::min(kParallel, q->worker->channels_.size());
    // An answer given at once may already have moved the lookup on.
    while (!q->done && q->round == round && q->next < first) ask_next(q);
  }

  static void ask_next(const std::shared_ptr<Query>& q) {
    ares_channel channel = q->worker->channels_[q->next++];
    ++q->in_flight;
    ares_addrinfo_hints hints{};
    hints.ai_flags = ARES_AI_NOSORT;  // keep the answer order
    hints.ai_family = q->family;
    // c-ares may answer before it returns.
    ares_getaddrinfo(channel, q->host.c_str(), nullptr, &hints, &AresWorker::on_answer, new Ask{q, q->round});
  }

  static void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
    std::unique_ptr<Ask> ask(static_cast<Ask*>(arg));
    Query& q = *ask->query;
    AddressList addrs;
    int ttl = INT_MAX;
    if (info) {
      for (auto* n = info->nodes; n; n = n->ai_next) {
        if (n->ai_family == AF_INET && n->ai_addr) {
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, 4);
          addrs.emplace_back(asio::ip::address_v4(b));
        } else if (n->ai_family == AF_INET6 && n->ai_addr) {
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, 16);
          addrs.emplace_back(asio::ip::address_v6(b));
        } else {
          continue;
        }
        ttl = std::min(ttl, std::max(n->ai_ttl, 0));
      }
      ares_freeaddrinfo(info);
    }
    if (q.done || ask->round != q.round) return;  // the lookup or this family has already ended
    --q.in_flight;
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
      q.done = true;
      q.reply.send(std::unexpected(std::string(kAbandoned)));
      return;
    }
    StubCache& cache = *q.worker->cache_;
    if (status == ARES_SUCCESS && !addrs.empty()) {
      q.done = true;
      cache.put_positive(q.host, addrs, std::chrono::seconds(ttl));
      q.reply.send(std::move(addrs));
      return;
    }
    const bool negative = status == ARES_SUCCESS || status == ARES_ENODATA || status == ARES_ENOTFOUND;
    if (status == ARES_ENOTFOUND) q.not_found = true;
    else if (negative) q.no_data = true;
    else if (q.failure == ARES_SUCCESS) q.failure = status;

    const bool ends_family = negative && q.worker->trust_negative_;
    if (!ends_family && q.next < q.worker->channels_.size()) {
      ask_next(ask->query);
      return;
    }
    if (!ends_family && q.in_flight > 0) return;  // another server may still know the name
    // What the servers said for this family: a failure to get an answer outweighs a negative one,
    // which another server might have contradicted.
    const int family_status = q.failure != ARES_SUCCESS ? q.failure
                              : q.not_found             ? ARES_ENOTFOUND
                                                        : ARES_ENODATA;
    if (q.family == AF_INET) {
      // AAAA only when the A lookup gave nothing.
      q.v4_status = family_status;
      q.family = AF_INET6;
      start_round(ask->query);
      return;
    }
    q.done = true;
    auto no_data = [](int s) { return s == ARES_ENODATA; };
    std::string text;
    bool cacheable = true;
    if (no_data(q.v4_status) && no_data(family_status)) {
      text = kEmptyAnswer;
    } else if (q.v4_status == ARES_ENOTFOUND || family_status == ARES_ENOTFOUND) {
      text = ares_strerror(ARES_ENOTFOUND);
    } else {
      // A time-out or server failure says more than the other family's "no data".
      text = ares_strerror(no_data(q.v4_status) ? family_status : q.v4_status);
      cacheable = false;
    }
    if (cacheable) cache.put_negative(q.host, text);
    q.reply.send(std::unexpected(std::move(text)));
  }

  const std::vector<ares_channel> channels_;
  const bool trust_negative_;
  int wake_fd_;
  std::shared_ptr<StubCache> cache_;
  std::mutex mu_;
  std::deque<Job> pending_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything else is in place
};

class AresUpstream final : public Upstream, public std::enable_shared_from_this<AresUpstream> {
 public:
  AresUpstream(HostsTable hosts, std::shared_ptr<StubCache> cache, std::unique_ptr<AresWorker> worker)
      : hosts_(std::move(hosts)), cache_(std::move(cache)), worker_(std::move(worker)) {}

  asio::awaitable<UpstreamAnswer> lookup(std::string host) override {
    auto self = shared_from_this();
    if (auto listed = hosts_.lookup(host); !listed.empty()) co_return listed;
    if (auto hit = cache_->get(host)) co_return std::move(*hit);
    auto [reply, answer] = Oneshot<UpstreamAnswer>::create();
    worker_->submit(std::move(host), std::move(reply));
    auto got = co_await answer.receive();
    if (!got) co_return std::unexpected(std::string(kAbandoned));
    co_return std::move(*got);
  }

  void clear_cache() override { cache_->clear(); }

 private:
  const HostsTable hosts_;
  std::shared_ptr<StubCache> cache_;
  std::unique_ptr<AresWorker> worker_;
};

bool parse_port(std::string_view text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

Result<asio::ip::udp::endpoint> parse_nameserver(std::string_view entry) {
  auto invalid = [&] {
    return fail(TessarkError::invalid_config("invalid nameserver '" + std::string(entry) +
                                             "': invalid socket address syntax"));
  };
  if (entry.find('\0') != std::string_view::npos) return invalid();
  std::string host;
  std::string_view port_text;
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    if (close == std::string_view::npos || close + 1 >= entry.size() || entry[close + 1] != ':') return invalid();
    host = std::string(entry.substr(1, close - 1));
    port_text = entry.substr(close + 2);
    in6_addr v6{};
    uint16_t port = 0;
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1 || !parse_port(port_text, port)) return invalid();
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &v6, 16);
    return asio::ip::udp::endpoint(asio::ip::address_v6(b), port);
  }
  size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  host = std::string(entry.substr(0, colon));
  port_text = entry.substr(colon + 1);
  in_addr v4{};
  uint16_t port = 0;
  if (::inet_pton(AF_INET, host.c_str(), &v4) != 1 || !parse_port(port_text, port)) return invalid();
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &v4, 4);
  return asio::ip::udp::endpoint(asio::ip::address_v4(b), port);
}

Result<std::shared_ptr<Upstream>> build_dns_resolver(const DnsConfig& config, const UpstreamSettings& settings) {
  ServerPlan plan;
  if (!config.nameservers.empty()) {
    for (const auto& entry : config.nameservers) {
      auto server = parse_nameserver(entry);
      if (!server) return fail(std::move(server.error()));
      plan.servers.push_back(*server);
    }
    plan.udp_only = true;
  } else {
    auto system = settings.read_system_config
                      ? settings.read_system_config()
                      : std::expected<SystemDnsConfig, std::string>(std::unexpected("no reader of the system configuration"));
    if (system) {
      plan.servers = std::move(system->nameservers);
      if (!system->search.empty()) plan.domains = std::move(system->search);
      else if (!system->domain.empty()) plan.domains.push_back(std::move(system->domain));
    } else if (config.fallback_to_default_nameservers) {
      for (const auto& entry : settings.default_nameservers) {
        if (auto server = parse_nameserver(entry)) plan.servers.push_back(*server);
      }
      plan.trust_negative = true;
    } else {
      return fail(TessarkError::dns_error("system", "read system DNS config: " + system.error()));
    }
  }
  auto cache = std::make_shared<StubCache>(std::chrono::seconds(config.negative_ttl_secs));
  auto worker = AresWorker::start(plan, cache);
  if (!worker) return fail(std::move(worker.error()));
  return std::make_shared<AresUpstream>(HostsTable::load(settings.hosts_file), std::move(cache), std::move(*worker));
}

}  // namespace tessark
