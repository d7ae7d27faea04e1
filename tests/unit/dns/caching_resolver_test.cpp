#include "dns/caching_resolver.h"

#include <gtest/gtest.h>

#include "dns_test_support.h"
#include "support/peers.h"

namespace tessark {
namespace {

using testing::DnsOptions;
using testing::DnsServer;
using testing::ips;
using testing::resolve_now;
using testing::sorted;

// Record TTL 0 keeps the stub resolver's own cache out of the way, so every query the caching
// layer makes reaches the server and shows in its log.
// big.test has more addresses than fit a plain UDP answer: all of them come back only over TCP.
std::vector<std::string> big_addresses() {
  std::vector<std::string> out;
  for (int i = 1; i <= 60; ++i) out.push_back("127.0.1." + std::to_string(i));
  return out;
}

DnsServer make_server() {
  return DnsServer(DnsOptions{{{"api.test", {"127.0.0.10", "127.0.0.11"}},
                               {"both.test", {"127.0.0.20", "::1"}},
                               {"six.test", {"::1"}},
                               {"www.corp.test", {"127.0.0.30"}},
                               {"big.test", big_addresses()}},
                              0});
}

// Nothing of the machine's own configuration: no hosts file entries, no system servers, no public fallback.
DnsResolverSettings local_settings(const testing::TempDir& dir, std::string hosts_text = "") {
  testing::write_file(dir / "hosts", hosts_text);
  DnsResolverSettings s;
  s.upstream.hosts_file = dir / "hosts";
  s.upstream.read_system_config = [] { return std::expected<SystemDnsConfig, std::string>(std::unexpected("not in tests")); };
  s.upstream.default_nameservers = {};
  return s;
}

DnsConfig config_for(const DnsServer& server) {
  DnsConfig c;
  c.nameservers = {server.address()};
  return c;
}

std::shared_ptr<CachingResolver> make_resolver(const DnsConfig& config, DnsResolverSettings settings) {
  auto r = CachingResolver::create(config, std::move(settings));
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : nullptr;
}

class CachingResolverTest : public ::testing::Test {
 protected:
  Runtime rt{4};
  testing::TempDir dir{"tessark-dns-test"};
  DnsServer server = make_server();
};

TEST_F(CachingResolverTest, AsksTheConfiguredServerAndPrefersIpv4) {
  auto resolver = make_resolver(config_for(server), local_settings(dir));
  struct Case {
    const char* host;
    AddressList want;
  };
  for (const Case& c : {Case{"api.test", ips({"127.0.0.10", "127.0.0.11"})}, Case{"both.test", ips({"127.0.0.20"})},
                        Case{"six.test", ips({"::1"})}}) {
    auto got = resolve_now(rt, resolver, c.host);
    ASSERT_TRUE(got) << c.host << ": " << got.error().display();
    EXPECT_EQ(sorted(*got), c.want) << c.host;
  }
}

TEST_F(CachingResolverTest, ConfiguredServersAreAskedOverUdpOnly) {
  auto resolver = make_resolver(config_for(server), local_settings(dir));
  auto got = resolve_now(rt, resolver, "big.test");
  ASSERT_TRUE(got) << got.error().display();
  // The truncated answer is taken as it came: part of the addresses, and no second query over TCP.
  AddressList all;
  for (const auto& a : big_addresses()) all.push_back(asio::ip::make_address(a));
  EXPECT_FALSE(got->empty());
  EXPECT_LT(got->size(), all.size());
  for (const auto& a : *got) EXPECT_NE(std::find(all.begin(), all.end(), a), all.end()) << a.to_string();
  EXPECT_EQ(server.queries_for("big.test"), 1);
}

TEST_F(CachingResolverTest, NegativeAnswerOfOneServerDoesNotEndTheLookup) {
  DnsServer knows_nothing(DnsOptions{{}, 0});
  for (bool nothing_first : {true, false}) {
    DnsConfig config;
    config.nameservers = nothing_first ? std::vector{knows_nothing.address(), server.address()}
                                       : std::vector{server.address(), knows_nothing.address()};
    config.negative_ttl_secs = 0;
    auto resolver = make_resolver(config, local_settings(dir));
    auto got = resolve_now(rt, resolver, "api.test");
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(sorted(*got), ips({"127.0.0.10", "127.0.0.11"}));
    // IPv6 only at the second server: the first one's "no such name" for both families is not the last word.
    auto six = resolve_now(rt, resolver, "six.test");
    ASSERT_TRUE(six) << six.error().display();
    EXPECT_EQ(*six, ips({"::1"}));
  }
  // A name that no server knows: every server is asked for both families.
  DnsConfig config;
  config.nameservers = {knows_nothing.address(), server.address()};
  auto resolver = make_resolver(config, local_settings(dir));
  auto nope = resolve_now(rt, resolver, "nope.test");
  ASSERT_FALSE(nope);
  EXPECT_EQ(nope.error().display(), "DNS resolution failed for nope.test: Domain name not found");
  EXPECT_EQ(knows_nothing.queries_for("nope.test"), 2);
  EXPECT_EQ(server.queries_for("nope.test"), 2);
}

TEST_F(CachingResolverTest, UnknownNameFailsWithTheHostAndTheServersAnswer) {
  auto resolver = make_resolver(config_for(server), local_settings(dir));
  auto got = resolve_now(rt, resolver, "nope.test");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), TessarkError::Kind::DnsError);
  EXPECT_EQ(got.error().host(), "nope.test");
  EXPECT_EQ(got.error().display(), "DNS resolution failed for nope.test: Domain name not found");
}

TEST_F(CachingResolverTest, FreshAnswerIsServedFromTheCacheWithoutAQuery) {
  auto resolver = make_resolver(config_for(server), local_settings(dir));
  EXPECT_FALSE(resolver->known("api.test"));
  ASSERT_TRUE(resolve_now(rt, resolver, "api.test"));
  auto again = resolve_now(rt, resolver, "api.test");
  ASSERT_TRUE(again);
  EXPECT_EQ(sorted(*again), ips({"127.0.0.10", "127.0.0.11"}));
  // Known without waiting too, in any letter case.
  EXPECT_EQ(sorted(resolver->known("API.test").value_or(AddressList{})), ips({"127.0.0.10", "127.0.0.11"}));
  EXPECT_EQ(server.queries_for("api.test"), 1);
}

TEST_F(CachingResolverTest, HostTableAndHostsFileAnswerWithoutAQuery) {
  DnsConfig config = config_for(server);
  config.host_mapping = {{"api.test", "10.0.0.5"}, {"v6.test", "::1"}};
  auto resolver = make_resolver(config, local_settings(dir, "10.9.9.9 Files.Test\n"));
  EXPECT_EQ(resolver->known("api.test").value_or(AddressList{}), ips({"10.0.0.5"}));
  EXPECT_EQ(resolve_now(rt, resolver, "api.test").value_or(AddressList{}), ips({"10.0.0.5"}));
  EXPECT_EQ(resolve_now(rt, resolver, "v6.test").value_or(AddressList{}), ips({"::1"}));
  EXPECT_EQ(resolve_now(rt, resolver, "files.test").value_or(AddressList{}), ips({"10.9.9.9"}));
  EXPECT_EQ(server.queries_for("api.test"), 0);
  EXPECT_EQ(server.queries_for("files.test"), 0);
  // Host names ignore letter case: the table answers every spelling, and the cache keeps one entry.
  EXPECT_EQ(resolve_now(rt, resolver, "API.Test").value_or(AddressList{}), ips({"10.0.0.5"}));
  EXPECT_EQ(resolve_now(rt, resolver, "both.test").value_or(AddressList{}), ips({"127.0.0.20"}));
  EXPECT_EQ(resolve_now(rt, resolver, "BOTH.Test").value_or(AddressList{}), ips({"127.0.0.20"}));
  EXPECT_EQ(server.queries_for("both.test") + server.queries_for("BOTH.Test"), 1);
  auto unknown = resolve_now(rt, resolver, "NoPe.test");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().host(), "NoPe.test");  // named as it was asked for
}

TEST_F(CachingResolverTest, ConcurrentFirstLookupsShareOneQuery) {
  auto resolver = make_resolver(config_for(server), local_settings(dir));
  std::vector<std::future<Result<AddressList>>> results;
  for (int i = 0; i < 32; ++i) results.push_back(testing::start_resolve(rt, resolver, "api.test"));
  for (auto& f : results) {
    auto got = f.get();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(sorted(*got), ips({"127.0.0.10", "127.0.0.11"}));
  }
  EXPECT_EQ(server.queries_for("api.test"), 1);
}

TEST_F(CachingResolverTest, StaleAnswerIsServedAtOnceAndRefreshedInTheBackground) {
  DnsConfig config = config_for(server);
  config.cache_ttl_secs = 0;  // every hit is stale
  auto resolver = make_resolver(config, local_settings(dir));
  ASSERT_TRUE(resolve_now(rt, resolver, "api.test"));
  EXPECT_FALSE(resolver->known("api.test"));  // its refresh starts only in resolve
  auto stale = resolve_now(rt, resolver, "api.test");
  ASSERT_TRUE(stale);
  EXPECT_EQ(sorted(*stale), ips({"127.0.0.10", "127.0.0.11"}));
  EXPECT_TRUE(testing::eventually([&] { return server.queries_for("api.test") == 2 && !resolver->is_refreshing("api.test"); }));
  EXPECT_EQ(server.queries_for("api.test"), 2);
}

TEST_F(CachingResolverTest, ResetForgetsCachedAnswersOfBothLayers) {
  DnsConfig config = config_for(server);
  auto settings = local_settings(dir);
  auto resolver = make_resolver(config, settings);
  ASSERT_TRUE(resolve_now(rt, resolver, "api.test"));
  // The stub resolver keeps the negative answer (negative_ttl_secs 60 by default) ...
  ASSERT_FALSE(resolve_now(rt, resolver, "nope.test"));
  ASSERT_FALSE(resolve_now(rt, resolver, "nope.test"));
  EXPECT_EQ(server.queries_for("nope.test"), 2);  // A, then AAAA, once
  resolver->reset();
  EXPECT_EQ(resolver->generation(), 1u);
  // ... and a reset clears it along with the answer cache.
  ASSERT_TRUE(resolve_now(rt, resolver, "api.test"));
  ASSERT_FALSE(resolve_now(rt, resolver, "nope.test"));
  EXPECT_EQ(server.queries_for("api.test"), 2);
  EXPECT_EQ(server.queries_for("nope.test"), 4);
}

TEST_F(CachingResolverTest, ZeroNegativeTtlAsksTheServerEveryTime) {
  DnsConfig config = config_for(server);
  config.negative_ttl_secs = 0;
  auto resolver = make_resolver(config, local_settings(dir));
  ASSERT_FALSE(resolve_now(rt, resolver, "nope.test"));
  ASSERT_FALSE(resolve_now(rt, resolver, "nope.test"));
  EXPECT_EQ(server.queries_for("nope.test"), 4);
}

TEST_F(CachingResolverTest, SystemConfigurationGivesServersAndSearchDomains) {
  DnsConfig config;  // no name servers: the system's
  auto settings = local_settings(dir);
  const uint16_t port = server.port();
  int reads = 0;
  settings.upstream.read_system_config = [port, &reads] {
    ++reads;
    SystemDnsConfig s;
    s.nameservers.emplace_back(asio::ip::make_address("127.0.0.1"), port);
    s.search = {"corp.test"};
    return std::expected<SystemDnsConfig, std::string>(s);
  };
  auto resolver = make_resolver(config, settings);
  EXPECT_EQ(resolve_now(rt, resolver, "www").value_or(AddressList{}), ips({"127.0.0.30"}));
  EXPECT_EQ(reads, 1);
  // The system's servers may answer over TCP what did not fit a UDP answer.
  AddressList all;
  for (const auto& a : big_addresses()) all.push_back(asio::ip::make_address(a));
  EXPECT_EQ(sorted(resolve_now(rt, resolver, "big.test").value_or(AddressList{})), sorted(all));
  EXPECT_EQ(server.queries_for("big.test"), 2);
  resolver->reset();  // read again: the servers of the new network
  EXPECT_EQ(reads, 2);
}

TEST_F(CachingResolverTest, UnreadableSystemConfigurationFailsOrFallsBackToTheDefaultServers) {
  DnsConfig config;
  auto settings = local_settings(dir);
  settings.upstream.read_system_config = [] {
    return std::expected<SystemDnsConfig, std::string>(std::unexpected("cannot open /etc/resolv.conf: gone"));
  };
  auto refused = CachingResolver::create(config, settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TessarkError::Kind::DnsError);
  EXPECT_EQ(refused.error().display(),
            "DNS resolution failed for system: read system DNS config: cannot open /etc/resolv.conf: gone");

  config.fallback_to_default_nameservers = true;
  settings.upstream.default_nameservers = {server.address()};  // the built-in list, pointed at the local server
  auto resolver = make_resolver(config, settings);
  auto got = resolve_now(rt, resolver, "api.test");
  ASSERT_TRUE(got) << got.error().display();
}

TEST_F(CachingResolverTest, ServerThatDoesNotListenGivesAnErrorNotAHang) {
  DnsConfig config;
  config.nameservers = {"127.0.0.1:" + std::to_string(testing::free_port())};
  auto resolver = make_resolver(config, local_settings(dir));
  auto got = resolve_now(rt, resolver, "api.test");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), TessarkError::Kind::DnsError);
  EXPECT_FALSE(got.error().reason().empty());
}

TEST(CreateDnsResolver, OnlyTessarkModeGetsAResolver) {
  EXPECT_EQ(create_dns_resolver(std::nullopt).value(), nullptr);
  DnsConfig native;
  native.mode = DnsMode::native;
  native.nameservers = {"not an address"};  // not examined in native mode
  auto none = create_dns_resolver(native);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  DnsConfig tessark_mode;
  tessark_mode.nameservers = {"127.0.0.1:53"};
  auto built = create_dns_resolver(tessark_mode);
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_NE(*built, nullptr);
}

}  // namespace
}  // namespace tessark
