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

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The stub resolver's own answer cache: positive answers for their record lifetime, negative ones
// for the configured cap. Filled on the worker thread, read on runtime threads.
class StubCache {
 public:
  explicit StubCache(std::chrono::seconds negative_ttl) : negative_ttl_(negative_ttl) {}

  std::optional<UpstreamAnswer> get(const std::string& host) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(lower(host));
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
    std::string key = lower(host);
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

// One c-ares channel and the thread that drives it. c-ares 1.18 channels are not thread-safe, so
// only this thread touches the channel once it runs; lookups reach it through a queue and an eventfd.
class AresWorker {
 public:
  static Result<std::unique_ptr<AresWorker>> start(const std::vector<asio::ip::udp::endpoint>& servers,
                                                   const std::vector<std::string>& domains,
                                                   std::shared_ptr<StubCache> cache) {
    init_ares_library();
    std::vector<char*> domain_ptrs;
    for (const auto& d : domains) domain_ptrs.push_back(const_cast<char*>(d.c_str()));
    ares_options options{};
    options.timeout = kQueryTimeoutMs;
    options.tries = kAttempts;
    options.ndots = 1;
    options.servers = nullptr;
    options.nservers = 0;
    options.domains = domain_ptrs.data();
    options.ndomains = static_cast<int>(domain_ptrs.size());
    options.lookups = const_cast<char*>("b");  // the hosts file is ours, read once
    options.resolvconf_path = const_cast<char*>("/dev/null");  // every setting comes from us
    const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_SERVERS | ARES_OPT_DOMAINS |
                     ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF;
    ares_channel channel = nullptr;
    int status = ares_init_options(&channel, &options, mask);
    if (status != ARES_SUCCESS) return fail(TessarkError::internal(std::string("c-ares: ") + ares_strerror(status)));

    std::vector<ares_addr_port_node> nodes(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
      auto& n = nodes[i];
      n.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      const auto ip = servers[i].address();
      if (ip.is_v4()) {
        n.family = AF_INET;
        auto b = ip.to_v4().to_bytes();
        std::memcpy(&n.addr.addr4, b.data(), b.size());
      } else {
        n.family = AF_INET6;
        auto b = ip.to_v6().to_bytes();
        std::memcpy(&n.addr.addr6, b.data(), b.size());
      }
      n.udp_port = servers[i].port();
      n.tcp_port = servers[i].port();  // for answers too large for UDP
    }
    status = ares_set_servers_ports(channel, nodes.empty() ? nullptr : nodes.data());
    int wake = status == ARES_SUCCESS ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
    if (status != ARES_SUCCESS || wake < 0) {
      ares_destroy(channel);
      return fail(TessarkError::internal(status != ARES_SUCCESS ? std::string("c-ares: ") + ares_strerror(status)
                                                                 : std::string("eventfd: ") + std::strerror(errno)));
    }
    return std::unique_ptr<AresWorker>(new AresWorker(channel, wake, std::move(cache)));
  }

  ~AresWorker() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    // Lookups still in flight are answered with ARES_EDESTRUCTION here.
    ares_destroy(channel_);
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
  struct Query {
    AresWorker* worker;
    std::string host;
    Reply reply;
    int family = AF_INET;
    int v4_status = ARES_SUCCESS;
  };

  AresWorker(ares_channel channel, int wake_fd, std::shared_ptr<StubCache> cache)
      : channel_(channel), wake_fd_(wake_fd), cache_(std::move(cache)), thread_([this] { run(); }) {}

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    for (;;) {
      std::deque<Job> jobs;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        jobs.swap(pending_);
      }
      for (auto& job : jobs) {
        if (job.reply.is_closed()) continue;  // its waiter already gave up
        start_query(new Query{this, std::move(job.host), std::move(job.reply)});
      }

      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) break;
        fds.push_back({socks[i], events, 0});
      }
      timeval tv{};
      timeval* next = ares_timeout(channel_, nullptr, &tv);
      int wait_ms = next ? static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000) : -1;
      int ready = ::poll(fds.data(), fds.size(), wait_ms);
      if (ready < 0) continue;  // EINTR
      if (fds[0].revents != 0) {
        uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      }
      bool handled = false;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        handled = true;
        bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
        bool writable = fds[i].revents & POLLOUT;
        ares_process_fd(channel_, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
      // Time-outs and retries.
      if (!handled) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
  }

  void start_query(Query* q) {
    ares_addrinfo_hints hints{};
    hints.ai_flags = ARES_AI_NOSORT;  // keep the answer order
    hints.ai_family = q->family;
    ares_getaddrinfo(channel_, q->host.c_str(), nullptr, &hints, &AresWorker::on_answer, q);
  }

  static void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
    std::unique_ptr<Query> q(static_cast<Query*>(arg));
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
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
      q->reply.send(std::unexpected(std::string(kAbandoned)));
      return;
    }
    StubCache& cache = *q->worker->cache_;
    if (status == ARES_SUCCESS && !addrs.empty()) {
      cache.put_positive(q->host, addrs, std::chrono::seconds(ttl));
      q->reply.send(std::move(addrs));
      return;
    }
    if (q->family == AF_INET) {
      // AAAA only when the A lookup gave nothing.
      q->v4_status = status;
      q->family = AF_INET6;
      Query* again = q.release();
      again->worker->start_query(again);
      return;
    }
    auto no_data = [](int s) { return s == ARES_SUCCESS || s == ARES_ENODATA; };
    std::string text;
    bool negative = true;
    if (no_data(q->v4_status) && no_data(status)) {
      text = kEmptyAnswer;
    } else if (q->v4_status == ARES_ENOTFOUND || status == ARES_ENOTFOUND) {
      text = ares_strerror(ARES_ENOTFOUND);
    } else {
      // A time-out or server failure says more than the other family's "no data".
      text = ares_strerror(no_data(q->v4_status) ? status : q->v4_status);
      negative = false;
    }
    if (negative) cache.put_negative(q->host, text);
    q->reply.send(std::unexpected(std::move(text)));
  }

  ares_channel channel_;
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
  std::vector<asio::ip::udp::endpoint> servers;
  std::vector<std::string> domains;
  if (!config.nameservers.empty()) {
    for (const auto& entry : config.nameservers) {
      auto server = parse_nameserver(entry);
      if (!server) return fail(std::move(server.error()));
      servers.push_back(*server);
    }
  } else {
    auto system = settings.read_system_config
                      ? settings.read_system_config()
                      : std::expected<SystemDnsConfig, std::string>(std::unexpected("no reader of the system configuration"));
    if (system) {
      servers = std::move(system->nameservers);
      if (!system->search.empty()) domains = std::move(system->search);
      else if (!system->domain.empty()) domains.push_back(std::move(system->domain));
    } else if (config.fallback_to_default_nameservers) {
      for (const auto& entry : settings.default_nameservers) {
        if (auto server = parse_nameserver(entry)) servers.push_back(*server);
      }
    } else {
      return fail(TessarkError::dns_error("system", "read system DNS config: " + system.error()));
    }
  }
  auto cache = std::make_shared<StubCache>(std::chrono::seconds(config.negative_ttl_secs));
  auto worker = AresWorker::start(servers, domains, cache);
  if (!worker) return fail(std::move(worker.error()));
  return std::make_shared<AresUpstream>(HostsTable::load(settings.hosts_file), std::move(cache), std::move(*worker));
}

}  // namespace tessark
